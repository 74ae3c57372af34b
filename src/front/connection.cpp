#include "front/connection.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/stacktrace.hpp>
#include <sstream>

#include "front/compression.h"
#include "front/serve_requests.h"

namespace msup::front {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace serving {
namespace {

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

std::optional<http::status> ReadFailureStatus(const beast::error_code& ec,
                                              const RequestParser& parser) {
  if (parser.Failure()) {
    return IsSpoolRefusal(*parser.Failure()) ? http::status::service_unavailable
                                             : http::status::internal_server_error;
  }
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (IsParseError(ec)) return http::status::bad_request;
  return std::nullopt;
}

net::awaitable<Reply> RouteRecovered(const FrontRouter& router, Request& req) {
  std::string what = "unknown exception";
  std::string stack;
  try {
    co_return co_await router.Route(req);
  } catch (const std::exception& e) {
    what = e.what();
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    stack = trace.str();
  } catch (...) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    stack = trace.str();
  }
  log::Error("http: panic serving request", {{"error", what}, {"stack", stack}});
  if (req.message[http::field::connection] == "Upgrade") co_return CloseWithoutAnswer{};
  Response failed;
  failed.status = static_cast<int>(http::status::internal_server_error);
  co_return failed;
}

std::optional<http::status> Compress(Response& response, const Request& req) {
  std::string encoding = ChooseEncoding(req.message);
  if (!MarkCompressed(response.header, encoding)) return std::nullopt;
  if (req.message.method() == http::verb::head || IsBodilessStatus(response.status)) {
    return std::nullopt;
  }
  auto compressed = CompressBody(response.body, encoding);
  if (!compressed) {
    log::Error("http: could not keep answer", {{"error", compressed.error().message()}});
    return IsSpoolRefusal(compressed.error()) ? http::status::bad_gateway
                                              : http::status::internal_server_error;
  }
  response.body = std::move(*compressed);
  return std::nullopt;
}

}  // namespace serving

LoopState::LoopState(net::any_io_executor executor, const core::InstanceList& servers,
                     const core::NameRegistry& names, const std::string& session_key,
                     std::shared_ptr<SpoolBudget> spool, std::shared_ptr<PagePool> page_pool,
                     std::shared_ptr<FrontMetrics> metrics,
                     std::shared_ptr<const StatusPages> status, BrowserBounds bounds,
                     bool switcher_from_monitor)
    : executor(executor),
      spool(std::move(spool)),
      bounds(std::move(bounds)),
      metrics(std::move(metrics)),
      status(std::move(status)),
      store(sessions::NewCookieStore({session_key})),
      instance_connections(executor, kInstancePoolLimits),
      health_polls(executor),
      pages(servers, names, std::move(page_pool), health_polls, this->metrics.get(),
            switcher_from_monitor),
      router(servers, proxies, pages, store, this->status.get()) {
  for (const auto& server : servers) {
    proxies.push_back(
        std::make_unique<ReverseProxy>(instance_connections, server->Target, this->spool.get()));
  }
}

net::awaitable<void> ServeHttp(std::shared_ptr<LoopState> state, tcp::socket socket,
                               Admitted admitted) {
  beast::tcp_stream stream(std::move(socket));
  co_await serving::ServeStream(std::move(state), stream, admitted);
}

}  // namespace msup::front
