#include "front/status_pages.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>

namespace msup::front {
namespace http = boost::beast::http;

namespace {

Response Document(std::string_view type, std::string body) {
  Response response;
  response.header.set(http::field::content_type, type);
  response.header.set(http::field::cache_control, "no-store");
  response.header.set("X-Content-Type-Options", "nosniff");
  response.header.set("Referrer-Policy", "no-referrer");
  (void)response.body.Assign(std::move(body));  // small: always in memory
  return response;
}

Response Plain(http::status status, std::string_view text) {
  Response response = Document("text/plain; charset=utf-8", std::string(text));
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace

StatusView StatusPages::Read() const {
  StatusView view;
  view.now = core::WallClock::now();
  view.instances.reserve(servers_.size());
  for (const auto& server : servers_) {
    InstanceView instance{server->Status(), {}};
    if (!instance.status.server_id.empty()) {
      instance.name = names_.Lookup(instance.status.server_id).value_or("");
    }
    view.instances.push_back(std::move(instance));
  }
  view.front = metrics_.Read();
  view.spooled_bytes = spool_.InUse();
  return view;
}

std::optional<Response> StatusPages::Answer(const Request& req,
                                            std::string_view connection_addr) const {
  if (!req.path.starts_with(kStatusPrefix)) return std::nullopt;
  if (!access_.Admits(connection_addr, req.message[http::field::authorization])) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(req.path).substr(kStatusPrefix.size());
  bool page = rest.empty(), json = rest == "status.json", metrics = rest == "metrics";
  if (!page && !json && !metrics) return Plain(http::status::not_found, "404 page not found\n");
  auto method = req.message.method();
  if (method != http::verb::get && method != http::verb::head) {
    // As the front's other 405: no body.
    Response refused;
    refused.status = static_cast<int>(http::status::method_not_allowed);
    refused.header.set(http::field::allow, "GET, HEAD");
    return refused;
  }
  StatusView view = Read();
  if (json) return Document("application/json", RenderStatusJson(view));
  if (metrics) return Document("text/plain; version=0.0.4; charset=utf-8", RenderMetrics(view));
  Response response = Document("text/html; charset=utf-8", RenderStatusPage(view));
  response.header.set("Content-Security-Policy", StatusPagePolicy());
  response.header.set("X-Frame-Options", "DENY");
  return response;
}

}  // namespace msup::front
