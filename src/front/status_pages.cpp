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

const core::InstanceOutput* StatusPages::OutputOf(std::string_view number) const {
  // Digits only, as the page writes them: no sign, no blank, no leading zero.
  if (number.empty() || number.size() > 9 || (number.size() > 1 && number[0] == '0')) {
    return nullptr;
  }
  size_t index = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return nullptr;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  if (index >= servers_.size()) return nullptr;
  return servers_[index]->Output();
}

StatusView StatusPages::Read() const {
  StatusView view;
  view.now = core::WallClock::now();
  view.instances.reserve(servers_.size());
  for (const auto& server : servers_) {
    InstanceView instance{server->Status(), {}};
    if (const core::InstanceOutput* output = server->Output()) {
      instance.output_captured = true;
      instance.output_dropped_lines = output->DroppedLines();
    }
    if (!instance.status.server_id.empty()) {
      instance.name = names_.Lookup(instance.status.server_id).value_or("");
    }
    view.instances.push_back(std::move(instance));
  }
  view.front = metrics_.Read();
  view.spooled_bytes = spool_.InUse();
  if (control_.supervisor) {
    view.maintenance = control_.supervisor->Read();
    for (const auto& [number, wait] : view.maintenance.waits) {
      if (number >= 0 && static_cast<size_t>(number) < view.instances.size()) {
        view.instances[static_cast<size_t>(number)].waiting = wait;
      }
    }
  }
  if (control_.certificates) view.tls = control_.certificates->Status();
  return view;
}

std::optional<Response> StatusPages::Answer(const Request& req,
                                            std::string_view connection_addr) const {
  if (!req.path.starts_with(kStatusPrefix)) return std::nullopt;
  if (auto action = actions_.Answer(req, connection_addr, *this)) return action;
  if (!access_.Admits(connection_addr, req.message[http::field::authorization])) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(req.path).substr(kStatusPrefix.size());
  bool page = rest.empty(), json = rest == "status.json", metrics = rest == "metrics";
  const core::InstanceOutput* output = nullptr;
  if (rest.starts_with(kOutputTailPrefix)) output = OutputOf(rest.substr(kOutputTailPrefix.size()));
  if (!page && !json && !metrics && output == nullptr) {
    return Plain(http::status::not_found, "404 page not found\n");
  }
  auto method = req.message.method();
  if (method != http::verb::get && method != http::verb::head) {
    // As the front's other 405: no body.
    Response refused;
    refused.status = static_cast<int>(http::status::method_not_allowed);
    refused.header.set(http::field::allow, "GET, HEAD");
    return refused;
  }
  if (output != nullptr) {
    return Document("text/plain; charset=utf-8", RenderOutputTail(output->Tail()));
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
