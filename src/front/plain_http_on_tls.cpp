#include "front/plain_http_on_tls.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "front/request_parser.h"
#include "front/send.h"

namespace msup::front {
namespace net = boost::asio;
namespace http = boost::beast::http;

std::string PlainHttpOnTlsAnswer() {
  // The page web servers send for it, without naming one.
  static const std::string page =
      "<html>\r\n"
      "<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n"
      "<body>\r\n"
      "<center><h1>400 Bad Request</h1></center>\r\n"
      "<center>The plain HTTP request was sent to HTTPS port</center>\r\n"
      "</body>\r\n"
      "</html>\r\n";
  return fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      page.size(), page);
}

net::awaitable<void> AnswerPlainHttpOnTls(boost::beast::tcp_stream& stream,
                                          boost::beast::flat_buffer& buffer) {
  // The head is read so that the answer is not lost in a reset of a connection closed with
  // unread bytes; whatever it holds (or whether it parses) changes nothing.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
  (void)co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
  std::string answer = PlainHttpOnTlsAnswer();
  co_await SendAndLinger(stream, std::move(answer));
}

}  // namespace msup::front
