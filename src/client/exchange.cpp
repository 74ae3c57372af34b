#include "client/exchange.h"

#include <boost/beast/http/write.hpp>

namespace msup::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

template <class Stream>
net::awaitable<Exchanged> ExchangeOn(Stream& stream, beast::flat_buffer& buffer,
                                     const Request& request, AnswerLimits limits) {
  Exchanged out;
  std::tie(out.ec, std::ignore) =
      co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
  if (out.ec) {
    out.step = "write";
    co_return out;
  }
  std::optional<http::response_parser<http::string_body>> parser;
  HeadRead head = co_await ReadAnswerHead(stream, buffer, parser, limits);
  out.answered = head.answered;
  out.ec = head.ec;
  if (!out.ec && !parser->is_done()) {
    std::tie(out.ec, std::ignore) =
        co_await http::async_read(stream, buffer, *parser, net::as_tuple(net::use_awaitable));
  }
  if (out.ec) {
    out.step = "read";
    co_return out;
  }
  // An answer that ends at the close of the connection, or bytes after it, end the connection.
  out.reusable = parser->get().keep_alive() && !parser->need_eof() && buffer.size() == 0;
  out.answer = parser->release();
  co_return out;
}

}  // namespace

net::awaitable<Exchanged> Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   const Request& request, AnswerLimits limits) {
  return ExchangeOn(stream, buffer, request, limits);
}

net::awaitable<Exchanged> Exchange(beast::ssl_stream<beast::tcp_stream>& stream,
                                   beast::flat_buffer& buffer, const Request& request,
                                   AnswerLimits limits) {
  return ExchangeOn(stream, buffer, request, limits);
}

}  // namespace msup::client
