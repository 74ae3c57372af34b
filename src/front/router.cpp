#include "front/router.h"

#include <boost/beast/http/verb.hpp>

#include "front/middleware.h"
#include "front/response_buffer.h"
#include "front/url.h"
#include "util/html/escape.h"
#include "util/log.h"

namespace msup::front {
namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kNoInstancesPage =
    "<!DOCTYPE html>\n<html><head><title>Service Unavailable</title></head>\n"
    "<body><p>No server instances are configured.</p></body></html>\n";

void BadRequest(ResponseWriter& w) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(static_cast<int>(http::status::bad_request));
  w.Write("Bad Request\n");
}

bool IsStandardMethod(http::verb method) {
  switch (method) {
    case http::verb::connect:
    case http::verb::delete_:
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::patch:
    case http::verb::post:
    case http::verb::put:
    case http::verb::trace:
      return true;
    default:
      return false;
  }
}

// The redirect target of /set-server: a path on the front itself.
std::string SameSiteTarget(std::string_view url_value, std::string_view request_path) {
  auto decoded = PathUnescape(url_value);
  std::string target = decoded && !decoded->empty() ? *decoded : "/";
  if (target.starts_with("/results/")) target = "/results";
  if (NamesSchemeOrHost(target)) target = "/";
  std::string location = ResolveRedirect(target, request_path);
  // A relative target such as "\host" resolves to "/\host", which browsers read as a host.
  if (NamesSchemeOrHost(location)) location = "/";
  return location;
}

}  // namespace

std::optional<int64_t> rudodIrerodorHandler::getCurrentServer(ResponseWriter& w,
                                                              Request& req) const {
  auto value = FirstQueryValue(req.raw_query, "server");
  if (value && !value->empty()) {
    auto number = ParseInt64(*value);
    if (!number) {
      log::Error("could not get current server", {{"error", number.error().message()}});
      BadRequest(w);
      return std::nullopt;
    }
    int64_t chosen = *number;
    if (chosen < 0 || chosen >= static_cast<int64_t>(servers_.size())) chosen = 0;
    setCurrentServer(w, req, chosen);
    return chosen;
  }
  auto found = store_.Get(req.sessions, kCurrentServerSession);
  if (!found) return 0;
  sessions::Session* session = *found;
  auto it = session->Values.find("server");
  if (it == session->Values.end()) return 0;
  const int64_t* number = std::get_if<int64_t>(&it->second);
  if (number == nullptr || *number < 0 || *number >= static_cast<int64_t>(servers_.size())) {
    return 0;
  }
  return *number;
}

void rudodIrerodorHandler::setCurrentServer(ResponseWriter& w, Request& req, int64_t number) const {
  auto found = store_.Get(req.sessions, kCurrentServerSession);
  if (!found) return;
  sessions::Session* session = *found;
  session->Options.SameSite = sessions::SameSiteMode::kLax;
  session->Values["server"] = number;
  auto cookie = store_.Save(*session);
  if (cookie) w.Header().insert(http::field::set_cookie, *cookie);
}

net::awaitable<void> rudodIrerodorHandler::setServer(ResponseWriter& w, Request& req) const {
  auto number = ParseInt64(FirstQueryValue(req.raw_query, "server").value_or(""));
  if (!number) {
    log::Error("could not set current server", {{"error", number.error().message()}});
    BadRequest(w);
    co_return;
  }
  setCurrentServer(w, req, *number);
  std::string location =
      SameSiteTarget(FirstQueryValue(req.raw_query, "url").value_or(""), req.path);
  auto& header = w.Header();
  bool had_type = header.count(http::field::content_type) > 0;
  header.set(http::field::location, HexEscapeNonAscii(location));
  bool get = req.message.method() == http::verb::get;
  if (!had_type && (get || req.message.method() == http::verb::head)) {
    header.set(http::field::content_type, "text/html; charset=utf-8");
  }
  w.WriteHeader(static_cast<int>(http::status::temporary_redirect));
  if (!had_type && get) {
    w.Write("<a href=\"" + html::Escape(location) + "\">Temporary Redirect</a>.\n\n");
  }
}

net::awaitable<void> rudodIrerodorHandler::index(ResponseWriter& w, Request& req) const {
  if (servers_.empty()) {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    w.WriteHeader(static_cast<int>(http::status::service_unavailable));
    w.Write(kNoInstancesPage);
    co_return;
  }
  httpResponseBuffer first(w);
  auto current = getCurrentServer(first, req);
  if (!current) {
    first.WriteToResponse();
    co_return;
  }
  co_await proxies_[*current]->Forward(first, req);

  auto decoded = PathUnescape(req.message.target());
  std::string target = decoded && !decoded->empty() ? *decoded : "/";
  bool results = target.starts_with("/results/");
  int64_t status = first.StatusCode();
  bool retry = (status == 404 || (results && status == 302)) && !req.path.starts_with("/content/");
  if (retry) {
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (static_cast<int64_t>(i) == *current) continue;
      httpResponseBuffer other(w);
      co_await proxies_[i]->Forward(other, req);
      bool accepted = results ? other.StatusCode() == 200 : other.StatusCode() != 404;
      if (!accepted) continue;
      setCurrentServer(other, req, static_cast<int64_t>(i));
      other.WriteToResponse();
      co_return;
    }
  }
  first.WriteToResponse();
}

Handler rudodIrerodorHandler::Router() const {
  Handler route = [this](ResponseWriter& w, Request& req) -> net::awaitable<void> {
    auto method = req.message.method();
    if (!IsStandardMethod(method)) {
      w.WriteHeader(static_cast<int>(http::status::method_not_allowed));
      co_return;
    }
    if (method == http::verb::get && req.path == "/set-server") {
      co_await setServer(w, req);
    } else {
      co_await index(w, req);
    }
  };
  return WithClientAddress(WithCompression(WithRecovery(std::move(route))));
}

}  // namespace msup::front
