#pragma once
// The one exchange of a request and its answer on an open connection, for every client of this
// process: the health polls, the webhooks and, with its own streaming of bodies on top, the
// forwarding proxy.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/idle_pool.h"

namespace msup::client {

// What an answer may take, as its reader gives it.
struct AnswerLimits {
  uint32_t head = 8 * 1024;  // bytes of its head
  uint64_t body = 0;         // bytes of its body
  bool no_body = false;      // the answer to HEAD: no body follows its head
};

// How reading an answer's head went.
struct HeadRead {
  boost::system::error_code ec;
  bool answered = false;  // some of an answer arrived (an interim answer counts)
};

// Reads answer heads from `stream` until a final one (any status but 1xx, and 101), each into a
// new parser in `parser` made with `limits`; interim answers are dropped. Bytes past the head stay
// in `buffer`, which is given kReadPiece of room first, so that the answer is read in pieces of
// at least that size.
template <class Stream, class Body>
boost::asio::awaitable<HeadRead> ReadAnswerHead(
    Stream& stream, boost::beast::flat_buffer& buffer,
    std::optional<boost::beast::http::response_parser<Body>>& parser, AnswerLimits limits) {
  namespace http = boost::beast::http;
  if (buffer.capacity() - buffer.size() < kReadPiece) buffer.reserve(buffer.size() + kReadPiece);
  HeadRead out;
  for (;;) {
    parser.emplace();
    parser->header_limit(limits.head);
    parser->body_limit(limits.body);
    if (limits.no_body) parser->skip(true);
    std::tie(out.ec, std::ignore) = co_await http::async_read_header(
        stream, buffer, *parser, boost::asio::as_tuple(boost::asio::use_awaitable));
    out.answered = out.answered || parser->got_some() || buffer.size() != 0;
    if (out.ec) co_return out;
    const int status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return out;
  }
}

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Answer = boost::beast::http::response<boost::beast::http::string_body>;

// What one request and its whole answer came to.
struct Exchanged {
  boost::system::error_code ec;
  std::string_view step;  // "write" or "read", when ec is set
  bool answered = false;  // some of an answer arrived
  // The answer is complete, framed by its length or chunks, and nothing followed it: the
  // connection may carry another exchange.
  bool reusable = false;
  Answer answer;
};

// Writes `request` on `stream` and reads its answer whole (head and body within `limits`), with
// `buffer` as the connection's read buffer. The stream's deadline, if any, is the caller's.
boost::asio::awaitable<Exchanged> Exchange(boost::beast::tcp_stream& stream,
                                           boost::beast::flat_buffer& buffer,
                                           const Request& request, AnswerLimits limits);
boost::asio::awaitable<Exchanged> Exchange(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, boost::beast::flat_buffer& buffer,
    const Request& request, AnswerLimits limits);

}  // namespace msup::client
