#include "support/front_request.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

namespace msup::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

http::response<http::string_body> FrontRequest(const std::string& hostname, http::verb method,
                                               const std::string& target,
                                               const FrontHeaders& headers,
                                               const std::string& body) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(20));
  const auto colon = hostname.rfind(':');
  stream.connect(tcp::endpoint(net::ip::make_address(hostname.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(hostname.substr(colon + 1)))));
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, hostname);
  request.set(http::field::connection, "close");
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!body.empty() || method == http::verb::post || method == http::verb::put) {
    request.body() = body;
    request.prepare_payload();
  }
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return response;
}

}  // namespace msup::testing
