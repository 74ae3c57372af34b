#include "front/router.h"

#include <boost/beast/http/verb.hpp>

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

Response WithStatus(http::status status) {
  Response response;
  response.status = static_cast<int>(status);
  return response;
}

// `text` as the body; a body this small always fits in memory.
void SetBody(Response& response, std::string text) { (void)response.body.Assign(std::move(text)); }

Response BadRequest() {
  Response response = WithStatus(http::status::bad_request);
  response.header.set(http::field::content_type, "text/plain; charset=utf-8");
  response.header.set("X-Content-Type-Options", "nosniff");
  SetBody(response, "Bad Request\n");
  return response;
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

// `first` followed by the fields of `header`, in order.
void Prepend(const http::fields& first, http::fields& header) {
  if (first.begin() == first.end()) return;
  http::fields joined;
  for (const auto& field : first) joined.insert(field.name_string(), field.value());
  for (const auto& field : header) joined.insert(field.name_string(), field.value());
  header = std::move(joined);
}

// True for a request of a results page: the whole target, percent-decoded, begins with
// "/results/". The decoded path is a prefix of the decoded target, so it decides once the
// whole target decodes.
bool IsResultsRequest(const Request& req) {
  return req.target_decodes && req.path.starts_with("/results/");
}

}  // namespace

std::optional<int64_t> FrontRouter::getCurrentServer(Request& req, http::fields& header) const {
  auto value = FirstQueryValue(req.raw_query, "server");
  if (value && !value->empty()) {
    auto number = ParseInt64(*value);
    if (!number) {
      log::Error("could not get current server", {{"error", number.error().message()}});
      return std::nullopt;
    }
    int64_t chosen = *number;
    if (chosen < 0 || chosen >= static_cast<int64_t>(servers_.size())) chosen = 0;
    setCurrentServer(req, chosen, header);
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

void FrontRouter::setCurrentServer(Request& req, int64_t number, http::fields& header) const {
  auto found = store_.Get(req.sessions, kCurrentServerSession);
  if (!found) return;
  sessions::Session* session = *found;
  session->Options.SameSite = sessions::SameSiteMode::kLax;
  session->Values["server"] = number;
  auto cookie = store_.Save(*session);
  if (cookie) header.insert(http::field::set_cookie, *cookie);
}

Response FrontRouter::setServer(Request& req) const {
  auto number = ParseInt64(FirstQueryValue(req.raw_query, "server").value_or(""));
  if (!number) {
    log::Error("could not set current server", {{"error", number.error().message()}});
    return BadRequest();
  }
  Response response = WithStatus(http::status::temporary_redirect);
  setCurrentServer(req, *number, response.header);
  std::string location =
      EscapeForHeader(SameSiteTarget(FirstQueryValue(req.raw_query, "url").value_or(""), req.path));
  response.header.set(http::field::location, location);
  bool get = req.message.method() == http::verb::get;
  if (get || req.message.method() == http::verb::head) {
    response.header.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (get)
    SetBody(response, "<a href=\"" + html::Escape(location) + "\">Temporary Redirect</a>.\n\n");
  return response;
}

net::awaitable<Reply> FrontRouter::Ask(size_t i, const Request& req) const {
  co_return co_await pages_.Finish(co_await proxies_[i]->Exchange(req), static_cast<int64_t>(i),
                                   req);
}

net::awaitable<Reply> FrontRouter::index(Request& req) const {
  if (servers_.empty()) {
    Response response = WithStatus(http::status::service_unavailable);
    response.header.set(http::field::content_type, "text/html; charset=utf-8");
    SetBody(response, std::string(kNoInstancesPage));
    co_return response;
  }
  http::fields chosen;  // the Set-Cookie of a choice made in the query
  auto current = getCurrentServer(req, chosen);
  if (!current) co_return BadRequest();
  Reply first = co_await Ask(static_cast<size_t>(*current), req);
  if (auto* upgrade = std::get_if<Upgrade>(&first)) {
    Prepend(chosen, upgrade->header);
    co_return first;
  }
  auto* answer = std::get_if<Response>(&first);
  if (answer == nullptr) co_return first;  // closed without an answer
  Prepend(chosen, answer->header);

  bool results = IsResultsRequest(req);
  int status = answer->status;
  bool retry = (status == 404 || (results && status == 302)) && !req.path.starts_with("/content/");
  if (retry) {
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (static_cast<int64_t>(i) == *current) continue;
      Reply other = co_await Ask(i, req);
      auto* found = std::get_if<Response>(&other);
      if (found == nullptr) co_return other;  // a protocol switch, or closed without an answer
      bool accepted = results ? found->status == 200 : found->status != 404;
      if (!accepted) continue;
      setCurrentServer(req, static_cast<int64_t>(i), found->header);
      co_return other;
    }
  }
  co_return first;
}

net::awaitable<Reply> FrontRouter::Route(Request& req) const {
  // Access to the status paths goes by the connection's own address, which no header can claim.
  const std::string connection_addr = req.remote_addr;
  UseForwardedClientAddress(req);
  auto method = req.message.method();
  if (!IsStandardMethod(method)) co_return WithStatus(http::status::method_not_allowed);
  if (status_ != nullptr) {
    if (auto answer = status_->Answer(req, connection_addr)) co_return std::move(*answer);
  }
  if (method == http::verb::get && req.path == "/set-server") co_return setServer(req);
  co_return co_await index(req);
}

}  // namespace msup::front
