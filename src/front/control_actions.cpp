#include "front/control_actions.h"

#include <fmt/format.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "front/status_pages.h"
#include "front/url.h"
#include "util/log.h"

namespace msup::front {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kServersPrefix = "servers/";

Response JsonAnswer(http::status status, std::string body) {
  Response response;
  response.status = static_cast<int>(status);
  response.header.set(http::field::content_type, "application/json");
  response.header.set(http::field::cache_control, "no-store");
  response.header.set("X-Content-Type-Options", "nosniff");
  (void)response.body.Assign(std::move(body));  // small: always in memory
  return response;
}

Response ErrorAnswer(http::status status, std::string_view error) {
  nlohmann::ordered_json body = {{"error", std::string(error)}};
  return JsonAnswer(
      status, body.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// An instance number as the page writes it: digits only, no sign, no leading zero.
std::optional<size_t> InstanceNumber(std::string_view text) {
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  size_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  return number;
}

// An action path below the prefix: "servers/N/<action>", "update" or "reload".
struct ActionPath {
  enum class Kind { kInstance, kUpdate, kReload } kind = Kind::kUpdate;
  std::string_view number;  // kInstance: as written
  core::InstanceAction action = core::InstanceAction::kRestart;
};

std::optional<ActionPath> ParseActionPath(std::string_view rest) {
  if (rest == "update") return ActionPath{ActionPath::Kind::kUpdate, {}, {}};
  if (rest == "reload") return ActionPath{ActionPath::Kind::kReload, {}, {}};
  if (!rest.starts_with(kServersPrefix)) return std::nullopt;
  rest.remove_prefix(kServersPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ActionPath path{ActionPath::Kind::kInstance, rest.substr(0, slash), {}};
  const std::string_view name = rest.substr(slash + 1);
  for (auto action : {core::InstanceAction::kRestart, core::InstanceAction::kStop,
                      core::InstanceAction::kStart}) {
    if (name == core::ActionName(action)) {
      path.action = action;
      return path;
    }
  }
  return std::nullopt;
}

// Logs the action with who asked: the connection's address, and the forwarded one when a
// header named another (which anyone can claim, so it is only told).
void LogAction(std::string_view action, std::string_view server, std::string_view outcome,
               std::string_view error, const Request& req, std::string_view connection_addr) {
  const std::string_view forwarded = req.remote_addr == connection_addr ? "" : req.remote_addr;
  const log::Level level = error.empty() ? log::Level::kInfo : log::Level::kWarning;
  auto write = [&](log::Fields fields) { log::Write(level, "Control action", fields); };
  const log::Field what = {"action", action}, where = {"server", server},
                   how = {"outcome", outcome}, who = {"client", connection_addr},
                   via = {"forwarded_for", forwarded}, why = {"error", error};
  if (forwarded.empty() && error.empty()) write({what, where, how, who});
  if (forwarded.empty() && !error.empty()) write({what, where, how, who, why});
  if (!forwarded.empty() && error.empty()) write({what, where, how, who, via});
  if (!forwarded.empty() && !error.empty()) write({what, where, how, who, via, why});
}

}  // namespace

std::optional<Response> ControlActions::Answer(const Request& req, std::string_view connection_addr,
                                               const StatusPages& pages) const {
  if (req.message.method() != http::verb::post) return std::nullopt;
  if (!req.path.starts_with(kStatusPrefix)) return std::nullopt;
  auto path = ParseActionPath(std::string_view(req.path).substr(kStatusPrefix.size()));
  if (!path) return std::nullopt;
  if (!access_.PresentsToken(req.message[http::field::authorization])) return std::nullopt;

  const auto wait = FirstQueryValue(req.raw_query, "wait");
  const bool wait_idle = wait && *wait == "idle";
  if (wait && !wait->empty() && !wait_idle) {
    return ErrorAnswer(http::status::bad_request, "wait: only wait=idle is known");
  }

  if (path->kind == ActionPath::Kind::kReload) {
    if (wait_idle) return ErrorAnswer(http::status::bad_request, "reload: does not wait");
    if (!hooks_.certificates) {
      LogAction("reload", "", "refused", "TLS is off", req, connection_addr);
      return ErrorAnswer(http::status::conflict,
                         "http.tls.enabled is off: there is no certificate to reload");
    }
    auto reloaded = hooks_.certificates->Reload();
    if (!reloaded) {
      LogAction("reload", "", "failed", reloaded.error().message(), req, connection_addr);
      return ErrorAnswer(http::status::internal_server_error,
                         reloaded.error().message() + " (the certificate in use stays)");
    }
    LogAction("reload", "", "done", "", req, connection_addr);
    nlohmann::ordered_json body = {{"subject", reloaded->subject}, {"serial", reloaded->serial}};
    return JsonAnswer(http::status::ok, body.dump(2) + "\n");
  }

  if (path->kind == ActionPath::Kind::kUpdate) {
    if (wait_idle) return ErrorAnswer(http::status::bad_request, "update: waits for idle anyway");
    Result<> begun = hooks_.supervisor ? hooks_.supervisor->Update()
                                       : Result<>(Error::Format("updates are not available"));
    LogAction("update", "", begun ? "begun" : "refused", begun ? "" : begun.error().message(), req,
              connection_addr);
    return JsonAnswer(
        begun ? http::status::accepted : http::status::conflict,
        RenderActionJson(pages.Read(), std::nullopt, begun ? "" : begun.error().message()));
  }

  const std::string_view action = core::ActionName(path->action);
  auto number = InstanceNumber(path->number);
  if (!number || *number >= servers_.size()) {
    return ErrorAnswer(http::status::not_found, fmt::format("no server {}", path->number));
  }
  if (wait_idle && path->action == core::InstanceAction::kStart) {
    return ErrorAnswer(http::status::bad_request, "start: does not wait");
  }
  Result<core::ActionOutcome> outcome =
      hooks_.supervisor
          ? hooks_.supervisor->Act(static_cast<int64_t>(*number), path->action, wait_idle)
          : Result<core::ActionOutcome>(Error::Format("actions are not available"));
  const std::string error = outcome ? "" : outcome.error().message();
  const bool waiting = outcome && *outcome == core::ActionOutcome::kWaiting;
  LogAction(wait_idle ? fmt::format("{} when idle", action) : std::string(action), path->number,
            !outcome  ? "refused"
            : waiting ? "waiting"
                      : "done",
            error, req, connection_addr);
  const http::status status = !outcome  ? http::status::conflict
                              : waiting ? http::status::accepted
                                        : http::status::ok;
  return JsonAnswer(status, RenderActionJson(pages.Read(), *number, error));
}

}  // namespace msup::front
