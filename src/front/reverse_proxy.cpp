#include "front/reverse_proxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <vector>

#include "client/exchange.h"
#include "front/request_parser.h"
#include "front/send.h"
#include "util/log.h"
#include "util/text.h"

namespace msup::front {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// After the instance stopped taking a request's body, the answer it sent before must have come
// whole within this; an instance that is still sending one is given no longer.
constexpr auto kAnswerAfterSendFailure = std::chrono::seconds(2);

// Headers that belong to one connection and are never passed on.
constexpr std::array<http::field, 9> kHopHeaders = {
    http::field::connection,
    http::field::proxy_connection,
    http::field::keep_alive,
    http::field::proxy_authenticate,
    http::field::proxy_authorization,
    http::field::te,
    http::field::trailer,
    http::field::transfer_encoding,
    http::field::upgrade,
};

// True when a comma-separated value of any `name` header holds `token` (letter case ignored).
bool HasToken(const http::fields& fields, http::field name, std::string_view token) {
  bool found = false;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    textutil::ForEachListItem(it->value(), [&](std::string_view item) {
      found = found || textutil::EqualFold(item, token);
    });
  }
  return found;
}

// The protocol a request or answer asks to switch to, or "" without Connection: Upgrade.
std::string UpgradeType(const http::fields& fields) {
  if (!HasToken(fields, http::field::connection, "upgrade")) return "";
  return std::string(fields[http::field::upgrade]);
}

void RemoveHopByHop(http::fields& fields) {
  std::vector<std::string> listed;
  for (auto [it, end] = fields.equal_range(http::field::connection); it != end; ++it) {
    textutil::ForEachListItem(it->value(),
                              [&](std::string_view name) { listed.emplace_back(name); });
  }
  for (const auto& name : listed) fields.erase(name);
  for (auto name : kHopHeaders) fields.erase(name);
}

// The address part of "host:port" / "[v6]:port", or nothing when `addr` is not in that form.
std::optional<std::string> SplitHost(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    return std::string(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// Origin form of a request target: "http://h/p?q" becomes "/p?q".
std::string OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        textutil::EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos) return "/";
      if (rest[slash] == '?') return "/" + std::string(rest.substr(slash));
      return std::string(rest.substr(slash));
    }
  }
  return std::string(target);
}

using ResponseParser = http::response_parser<http::buffer_body>;

// Why an answer's body was not read whole: the instance broke off or sent no valid body, or
// (`local`) this side would not or could not keep it.
struct BodyFailure {
  bool local = false;
  std::string error;
};

// Reads the rest of an answer's body into `body`, piece by piece (each read takes what the
// connection's buffer has room for, at least client::kReadPiece); nothing is reserved from a
// declared length.
net::awaitable<std::optional<BodyFailure>> ReadBody(client::Connection& conn,
                                                    ResponseParser& parser, BodyBuffer& body) {
  const auto scratch = std::make_unique_for_overwrite<char[]>(kBodyChunk);
  while (!parser.is_done()) {
    parser.get().body().data = scratch.get();
    parser.get().body().size = kBodyChunk;
    auto [ec, n] = co_await http::async_read(conn.stream, conn.buffer, parser, kAsTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) {
      co_return BodyFailure{true, fmt::format("answer body over {} bytes", kMaxAnswerBody)};
    }
    if (ec) co_return BodyFailure{false, ec.message()};
    size_t got = kBodyChunk - parser.get().body().size;
    if (auto kept = body.Append(std::string_view(scratch.get(), got)); !kept) {
      co_return BodyFailure{true, "keep answer body: " + kept.error().message()};
    }
  }
  co_return std::nullopt;
}

// The standard failure answer: logged, then 502 with an empty body.
Response ProxyError(std::string_view error) {
  log::Error("http: proxy error", {{"error", error}});
  Response failed;
  failed.status = static_cast<int>(http::status::bad_gateway);
  return failed;
}

using OutgoingHeader = http::request<http::empty_body>;

OutgoingHeader OutgoingRequest(const Request& req, const client::Endpoint& target) {
  OutgoingHeader out(req.message.base());
  out.version(11);
  out.target(OriginForm(req.message.target()));
  std::string upgrade = UpgradeType(req.message);
  bool te_trailers = HasToken(req.message, http::field::te, "trailers");
  RemoveHopByHop(out);
  if (!upgrade.empty()) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, upgrade);
  }
  if (te_trailers) out.set(http::field::te, "trailers");
  // The body was read whole; it is sent as is.
  if (textutil::EqualFold(out[http::field::expect], "100-continue")) out.erase(http::field::expect);

  std::string host(req.message[http::field::host]);
  out.insert("X-Forwarded-Host", host);
  out.insert("X-Origin-Host", target.HostPort());
  out.insert(http::field::accept_encoding, "identity");
  if (host.empty()) out.set(http::field::host, target.HostPort());

  if (auto client = SplitHost(req.remote_addr)) {
    std::string forwarded;
    for (auto [it, end] = out.equal_range("X-Forwarded-For"); it != end; ++it) {
      forwarded += std::string(it->value()) + ", ";
    }
    out.set("X-Forwarded-For", forwarded + *client);
  }
  // The body was read whole; it goes out with its length, as a string body would.
  auto method = out.method();
  if (req.body.Size() > 0 || method == http::verb::post || method == http::verb::put ||
      method == http::verb::patch) {
    out.content_length(req.body.Size());
  } else {
    out.erase(http::field::content_length);
  }
  return out;
}

}  // namespace

ReverseProxy::ReverseProxy(client::IdlePool& pool, client::Endpoint target, SpoolBudget* spool)
    : pool_(pool), target_(std::move(target)), origin_(target_.HostPort()), spool_(spool) {}

bool IsReplayable(const Request& req) {
  if (req.message.count("Idempotency-Key") != 0) return true;
  if (!req.body.Empty()) return false;
  switch (req.message.method()) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
      return true;
    default:
      return false;
  }
}

net::awaitable<InstanceReply> ReverseProxy::Exchange(const Request& req) {
  auto out = OutgoingRequest(req, target_);
  std::string requested_upgrade = UpgradeType(out);
  bool head = req.message.method() == http::verb::head;

  const bool replayable = IsReplayable(req);

  std::unique_ptr<client::Connection> conn = pool_.Take(origin_);
  std::optional<ResponseParser> parser;
  // Set when the instance stopped taking the request's body: an answer it sent before it
  // closed (413 to an upload it will not take) is still passed on when it came whole.
  beast::error_code send_failed;
  for (;;) {
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed =
          co_await client::Dial(target_, std::chrono::steady_clock::now() + kInstanceDialLimit);
      if (!dialed) co_return ProxyError(dialed.error().message());
      conn = std::make_unique<client::Connection>(*std::move(dialed));
    }
    beast::error_code ec;
    {
      http::request_serializer<http::empty_body> serializer(out);
      std::tie(ec, std::ignore) =
          co_await http::async_write_header(conn->stream, serializer, kAsTuple);
    }
    send_failed = {};
    if (!ec) {
      send_failed = co_await SendBody(conn->stream, req.body, false);
      // Only an answer already on its way counts: it must come within a short bound.
      if (send_failed) conn->stream.expires_after(kAnswerAfterSendFailure);
    }
    bool answered = false;  // a byte of an answer arrived, interim answers included
    if (!ec) {
      client::HeadRead read = co_await client::ReadAnswerHead(
          conn->stream, conn->buffer, parser,
          {.head = kMaxHeaderBytes, .body = kMaxAnswerBody, .no_body = head});
      ec = read.ec;
      answered = read.answered;
    }
    if (!ec && send_failed && parser->get().result() == http::status::switching_protocols) {
      ec = send_failed;
    }
    if (!ec) break;
    if (send_failed) ec = send_failed;
    // A kept-alive connection can end just as it is reused (the instance closed it at that
    // moment). Only a request that is safe to repeat is sent again, and only when nothing of an
    // answer came: otherwise the instance may have acted on it.
    if (reused && replayable && !answered) {
      conn = nullptr;
      continue;
    }
    co_return ProxyError(ec.message());
  }

  auto& res = parser->get();
  if (res.result() == http::status::switching_protocols) {
    std::string offered = UpgradeType(res);
    // A switch is only taken when the browser asked for this very protocol.
    if (requested_upgrade.empty() || !textutil::EqualFold(offered, requested_upgrade)) {
      co_return ProxyError(
          fmt::format("backend tried to switch protocol \"{}\" when \"{}\" was requested", offered,
                      requested_upgrade));
    }
    // Bytes that arrived with the 101 stay in the connection's buffer: they belong to the new
    // protocol.
    co_return Upgrade{static_cast<http::fields&&>(res), std::move(conn)};
  }

  int status = res.result_int();
  // The parser takes any three digits; the browser cannot be sent a status below 100.
  if (status < 100) co_return ProxyError(fmt::format("malformed HTTP status code {:03}", status));
  if (auto fault = TransferCodingFault(res, false)) co_return ProxyError(fault->message());
  Response answer;
  // Counted in the share of the client the request came from.
  answer.body = BodyBuffer(req.body.Share().budget != nullptr ? req.body.Share() : spool_);
  if (!parser->is_done()) {
    auto failed = co_await ReadBody(*conn, *parser, answer.body);
    if (failed && send_failed) co_return ProxyError(send_failed.message());
    if (failed) {
      if (failed->local) co_return ProxyError(failed->error);
      RemoveHopByHop(res);
      co_return BrokenAnswer{status, static_cast<http::fields&&>(res), failed->error};
    }
  }
  if (send_failed) conn->stream.expires_never();
  // A connection goes back to the pool only when nothing of this exchange is left on it (and
  // never after the instance stopped reading the request).
  bool reusable = !send_failed && parser->keep_alive() && conn->buffer.size() == 0;
  answer.status = status;
  answer.header = static_cast<http::fields&&>(res);
  parser.reset();
  if (reusable) pool_.Put(origin_, std::move(conn));
  RemoveHopByHop(answer.header);
  co_return answer;
}

}  // namespace msup::front
