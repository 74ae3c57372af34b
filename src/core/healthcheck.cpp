#include "core/healthcheck.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "core/http_url.h"
#include "core/name_registry.h"

namespace msup::core {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::ordered_json;

// The client follows at most this many redirects for one poll, like common HTTP clients.
constexpr int kMaxRedirects = 10;

using BoolField = bool HealthCheckResponse::*;
using TextField = std::string HealthCheckResponse::*;
using IntField = int64_t HealthCheckResponse::*;

struct FieldSpec {
  std::string_view key;
  std::variant<BoolField, TextField, IntField> field;
};

// The record's keys, matched ignoring letter case.
const FieldSpec kFields[] = {
    {"OK", &HealthCheckResponse::OK},
    {"Version", &HealthCheckResponse::Version},
    {"IsHosted", &HealthCheckResponse::IsHosted},
    {"OS", &HealthCheckResponse::OS},
    {"NumCPU", &HealthCheckResponse::NumCPU},
    {"Uptime", &HealthCheckResponse::Uptime},
    {"AssettoIsInstalled", &HealthCheckResponse::AssettoIsInstalled},
    {"StrackerIsInstalled", &HealthCheckResponse::StrackerIsInstalled},
    {"CarDirectoryIsWritable", &HealthCheckResponse::CarDirectoryIsWritable},
    {"TrackDirectoryIsWritable", &HealthCheckResponse::TrackDirectoryIsWritable},
    {"WeatherDirectoryIsWritable", &HealthCheckResponse::WeatherDirectoryIsWritable},
    {"SetupsDirectoryIsWritable", &HealthCheckResponse::SetupsDirectoryIsWritable},
    {"ConfigDirectoryIsWritable", &HealthCheckResponse::ConfigDirectoryIsWritable},
    {"ResultsDirectoryIsWritable", &HealthCheckResponse::ResultsDirectoryIsWritable},
    {"ServerName", &HealthCheckResponse::ServerName},
    {"ServerID", &HealthCheckResponse::ServerID},
    {"EventInProgress", &HealthCheckResponse::EventInProgress},
    {"EventIsCritical", &HealthCheckResponse::EventIsCritical},
    {"EventIsChampionship", &HealthCheckResponse::EventIsChampionship},
    {"EventIsRaceWeekend", &HealthCheckResponse::EventIsRaceWeekend},
    {"EventIsPractice", &HealthCheckResponse::EventIsPractice},
    {"NumConnectedDrivers", &HealthCheckResponse::NumConnectedDrivers},
    {"MaxClientsOverride", &HealthCheckResponse::MaxClientsOverride},
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const FieldSpec* FindField(std::string_view key) {
  for (const auto& entry : kFields) {
    if (EqualFold(entry.key, key)) return &entry;
  }
  return nullptr;
}

Error TypeError(const json& value, std::string_view key, std::string_view type) {
  return Error::Format("json: cannot unmarshal {} into field HealthCheckResponse.{} of type {}",
                       value.type_name(), key, type);
}

// Stores `value` into the field, or fails when the JSON type does not fit (null included).
Result<> Assign(HealthCheckResponse& record, const FieldSpec& entry, const json& value) {
  if (auto* field = std::get_if<BoolField>(&entry.field)) {
    if (!value.is_boolean()) return TypeError(value, entry.key, "bool");
    record.*(*field) = value.get<bool>();
  } else if (auto* field = std::get_if<TextField>(&entry.field)) {
    if (!value.is_string()) return TypeError(value, entry.key, "string");
    record.*(*field) = value.get<std::string>();
  } else if (auto* field = std::get_if<IntField>(&entry.field)) {
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return TypeError(value, entry.key, "int64");
      }
    } else if (!value.is_number_integer()) {
      return TypeError(value, entry.key, "int64");
    }
    record.*(*field) = value.get<int64_t>();
  }
  return Ok();
}

bool IsRedirect(http::status status) {
  switch (status) {
    case http::status::moved_permanently:
    case http::status::found:
    case http::status::see_other:
    case http::status::temporary_redirect:
    case http::status::permanent_redirect:
      return true;
    default:
      return false;
  }
}

std::string HostHeader(const HttpUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port == "80" ? host : host + ":" + url.port;
}

// The addresses of `url`'s host: a literal address directly, a name through the resolver,
// which has no deadline of its own and is raced against the poll's.
net::awaitable<Result<tcp::resolver::results_type>> Resolve(
    const HttpUrl& url, std::chrono::steady_clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  net::steady_timer timer(executor, deadline);
  auto outcome =
      co_await (resolver.async_resolve(url.host, url.port, net::as_tuple(net::use_awaitable)) ||
                timer.async_wait(net::as_tuple(net::use_awaitable)));
  if (outcome.index() == 1) co_return Error::Format("lookup {}: timed out", url.host);
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return Error::Format("lookup {}: {}", url.host, ec.message());
  co_return results;
}

// GET `address`, following redirects; the body of the final answer whatever its status.
net::awaitable<Result<std::string>> GetBody(std::string address) {
  auto url = ParseHttpUrl(address);
  if (!url) co_return url.error();
  auto executor = co_await net::this_coro::executor;
  // One deadline for the whole poll, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + kHealthPollTimeout;
  std::string current = address;
  for (int redirects = 0;; ++redirects) {
    auto fail = [&current](std::string_view what, const boost::system::error_code& ec) {
      return Error::Format("Get \"{}\": {}: {}", current, what, ec.message());
    };
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    boost::system::error_code ec;
    auto literal = net::ip::make_address(url->host, ec);
    if (!ec) {
      unsigned short port = static_cast<unsigned short>(std::stoul(url->port));
      std::tie(ec) = co_await stream.async_connect(tcp::endpoint(literal, port),
                                                   net::as_tuple(net::use_awaitable));
    } else {
      auto endpoints = co_await Resolve(*url, deadline);
      if (!endpoints)
        co_return Error::Format("Get \"{}\": {}", current, endpoints.error().message());
      std::tie(ec, std::ignore) =
          co_await stream.async_connect(*endpoints, net::as_tuple(net::use_awaitable));
    }
    if (ec) co_return fail("dial tcp " + HostHeader(*url), ec);

    http::request<http::empty_body> request{http::verb::get, url->target, 11};
    request.set(http::field::host, HostHeader(*url));
    request.set(http::field::user_agent, "multiserver");
    std::tie(ec, std::ignore) =
        co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
    if (ec) co_return fail("write", ec);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    std::tie(ec, std::ignore) =
        co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (ec) co_return fail("read", ec);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);

    auto& response = parser.get();
    auto location = response.find(http::field::location);
    if (!IsRedirect(response.result()) || location == response.end() || location->value().empty()) {
      co_return std::move(response.body());
    }
    if (redirects == kMaxRedirects) {
      co_return Error::Format("Get \"{}\": stopped after {} redirects", current, kMaxRedirects);
    }
    auto next = ResolveLocation(*url, location->value());
    if (!next) co_return Error::Format("Get \"{}\": {}", current, next.error().message());
    url = std::move(next);
    current = std::string(location->value());
  }
}

}  // namespace

Result<HealthCheckResponse> DecodeHealthCheck(std::string_view body) {
  json value;
  try {
    // One JSON value is read; what follows it is not looked at, as with a streaming decoder.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const json::exception& e) {
    return Error::Format("{}", e.what());
  }
  if (!value.is_object()) {
    return Error::Format("json: cannot unmarshal {} into value of type HealthCheckResponse",
                         value.type_name());
  }
  HealthCheckResponse record;
  for (const auto& [key, item] : value.items()) {
    const FieldSpec* entry = FindField(key);
    if (entry == nullptr) continue;
    if (auto assigned = Assign(record, *entry, item); !assigned) return assigned.error();
  }
  return record;
}

net::awaitable<Result<HealthCheckResponse>> Healthcheck(std::string proxy_address) {
  auto body = co_await GetBody(proxy_address + "/healthcheck.json");
  if (!body) co_return body.error();
  auto health = DecodeHealthCheck(*body);
  if (!health) co_return health.error();
  // Network input and output are over: the lock covers one assignment.
  ServerNames().Set(health->ServerID, health->ServerName);
  co_return health;
}

}  // namespace msup::core
