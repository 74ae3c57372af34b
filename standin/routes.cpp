#include "routes.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "pages.h"
#include "results.h"

namespace msup::standin {
namespace {

namespace http = boost::beast::http;
using nlohmann::ordered_json;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

Response MakeResponse(const Request& request, http::status status, std::string_view type,
                      std::string body) {
  Response response(status, request.version());
  response.set(http::field::server, kVersion);
  if (!type.empty()) response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

PageInfo MakePageInfo(const Instance& instance) {
  return {instance.ServerName(), instance.server_id(), instance.port(), instance.Event()};
}

// Go-like duration text, e.g. "1h2m3.5s", the form the real program reports.
std::string UptimeText(std::chrono::steady_clock::duration uptime) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(uptime).count();
  std::string text;
  if (ms >= 3600000) text += fmt::format("{}h", ms / 3600000);
  if (ms >= 60000) text += fmt::format("{}m", ms / 60000 % 60);
  text += fmt::format("{}.{:03}s", ms / 1000 % 60, ms % 1000);
  return text;
}

std::string HealthCheck(const Instance& instance) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const EventState event = instance.Event();
  ordered_json health = {
      {"OK", instance.HealthOk()},
      {"Version", kVersion},
      {"IsHosted", false},
      {"OS", "linux/amd64"},
      {"NumCPU", static_cast<int64_t>(std::thread::hardware_concurrency())},
      {"Uptime", UptimeText(instance.uptime())},
      {"AssettoIsInstalled", fs::exists(fs::path("assetto") / "system", ec)},
      {"StrackerIsInstalled", fs::exists(fs::path("assetto") / "stracker", ec)},
      {"CarDirectoryIsWritable", true},
      {"TrackDirectoryIsWritable", true},
      {"WeatherDirectoryIsWritable", true},
      {"SetupsDirectoryIsWritable", true},
      {"ConfigDirectoryIsWritable", true},
      {"ResultsDirectoryIsWritable", true},
      {"ServerName", instance.ServerName()},
      {"ServerID", instance.server_id()},
      {"EventInProgress", event.in_progress},
      {"EventIsCritical", false},
      {"EventIsChampionship", event.championship},
      {"EventIsRaceWeekend", event.race_weekend},
      {"EventIsPractice", event.practice},
      {"NumConnectedDrivers", event.drivers},
      {"MaxClientsOverride", instance.max_clients_override()},
  };
  return health.dump();
}

std::string Status(const Instance& instance) {
  const EventState event = instance.Event();
  ordered_json status = {
      {"server_name", instance.ServerName()},
      {"server_id", instance.server_id()},
      {"port", instance.port()},
      {"event", EventDescription(event)},
      {"drivers", event.drivers},
  };
  return status.dump();
}

// The request as the stand-in received it, for tests of what a proxy forwards.
std::string Echo(const Request& request) {
  ordered_json headers = ordered_json::array();
  for (const auto& field : request) {
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  ordered_json echo = {
      {"method", std::string(request.method_string())},
      {"target", std::string(request.target())},
      {"headers", std::move(headers)},
      {"body", request.body()},
  };
  return echo.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Response Route(const Request& request, const Instance& instance) {
  std::optional<std::string> path = DecodedPath(request.target());
  if (!path) return MakeResponse(request, http::status::bad_request, kText, "Bad Request\n");
  if (*path == "/api/echo") return MakeResponse(request, http::status::ok, kJson, Echo(request));

  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response response =
        MakeResponse(request, http::status::method_not_allowed, kText, "Method Not Allowed\n");
    response.set(http::field::allow, "GET, HEAD");
    return response;
  }
  if (*path == "/healthcheck.json") {
    return MakeResponse(request, http::status::ok, kJson, HealthCheck(instance));
  }
  if (*path == "/api/status.json") {
    return MakeResponse(request, http::status::ok, kJson, Status(instance));
  }
  if (*path == kLivePath) {
    return MakeResponse(request, http::status::upgrade_required, kText,
                        "This address serves a WebSocket.\n");
  }
  if (*path == "/")
    return MakeResponse(request, http::status::ok, kHtml, HomePage(MakePageInfo(instance)));
  if (*path == "/events") {
    return MakeResponse(request, http::status::ok, kHtml, EventsPage(MakePageInfo(instance)));
  }
  if (*path == "/results") {
    return MakeResponse(request, http::status::ok, kHtml,
                        ResultsPage(MakePageInfo(instance), ListResults()));
  }
  if (path->starts_with("/results/")) {
    if (auto result = LoadResult(path->substr(std::string_view("/results/").size()))) {
      return MakeResponse(request, http::status::ok, kHtml,
                          ResultPage(MakePageInfo(instance), *result));
    }
    // A result held elsewhere: back to the list, as the real program does.
    Response response = MakeResponse(request, http::status::found, {}, {});
    response.set(http::field::location, "/results");
    return response;
  }
  if (*path == "/big")
    return MakeResponse(request, http::status::ok, kHtml, BigPage(MakePageInfo(instance)));
  return MakeResponse(request, http::status::not_found, kText, "404 page not found\n");
}

}  // namespace

std::optional<std::string> DecodedPath(std::string_view target) {
  std::string_view raw = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int high = HexValue(raw[i + 1]);
    int low = HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

Response HandleRequest(const Request& request, const Instance& instance) {
  Response response = Route(request, instance);
  if (request.method() == http::verb::head) {
    // Same headers as GET, Content-Length included, and no body.
    size_t length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

std::string LiveUpdate(const Instance& instance) {
  using namespace std::chrono;
  const EventState event = instance.Event();
  auto seconds = duration_cast<std::chrono::seconds>(instance.uptime()).count();
  ordered_json drivers = ordered_json::array();
  if (event.in_progress) {
    for (int64_t i = 0; i < event.drivers; ++i) {
      drivers.push_back({{"name", fmt::format("Driver {}", i + 1)},
                         {"lap", 1 + (seconds + i * 13) / 90},
                         {"position", (i + seconds / 30) % event.drivers + 1}});
    }
  }
  ordered_json update = {
      {"time", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                           time_point_cast<std::chrono::seconds>(system_clock::now()))},
      {"server", instance.ServerName()},
      {"server_id", instance.server_id()},
      {"drivers", std::move(drivers)},
  };
  return update.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace msup::standin
