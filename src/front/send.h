#pragma once
// The last step of a request: an answer written to the browser's connection, framed by its
// length or in chunks; and the short refusal after which a connection is closed.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "front/body_buffer.h"
#include "front/reply.h"
#include "util/text.h"

namespace msup::front {

// A peer that takes no piece of an answer for this long is cut off.
inline constexpr auto kSendIdleLimit = std::chrono::seconds(60);
// After a refusal, what the client still sends is read and dropped for at most this long or
// this many bytes.
inline constexpr auto kLingerLimit = std::chrono::seconds(2);
inline constexpr size_t kLingerBytes = 8 << 20;

// SendBody without lifting the time limit at the end.
template <class Stream>
boost::asio::awaitable<boost::beast::error_code> SendBodyPieces(Stream& stream,
                                                                const BodyBuffer& body,
                                                                bool chunked) {
  namespace net = boost::asio;
  constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
  auto& lowest = boost::beast::get_lowest_layer(stream);
  auto send = [&](std::string_view piece) -> net::awaitable<boost::beast::error_code> {
    if (piece.empty()) co_return boost::beast::error_code{};
    lowest.expires_after(kSendIdleLimit);
    if (chunked) {
      char size_line[24];
      int n = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.size());
      std::array<net::const_buffer, 3> framed = {net::buffer(size_line, static_cast<size_t>(n)),
                                                 net::buffer(piece), net::buffer("\r\n", 2)};
      auto [ec, written] = co_await net::async_write(stream, framed, as_tuple);
      co_return ec;
    }
    auto [ec, written] = co_await net::async_write(stream, net::buffer(piece), as_tuple);
    co_return ec;
  };
  if (!body.Spilled()) {
    if (auto ec = co_await send(body.Memory())) co_return ec;
  } else {
    std::string chunk(kBodyChunk, '\0');
    for (uint64_t offset = 0; offset < body.Size();) {
      auto n = body.Read(offset, chunk.data(), chunk.size());
      if (!n || *n == 0) co_return boost::asio::error::make_error_code(boost::asio::error::eof);
      offset += *n;
      if (auto ec = co_await send(std::string_view(chunk.data(), *n))) co_return ec;
    }
  }
  if (chunked) {
    lowest.expires_after(kSendIdleLimit);
    auto [ec, written] = co_await net::async_write(stream, net::buffer("0\r\n\r\n", 5), as_tuple);
    co_return ec;
  }
  co_return boost::beast::error_code{};
}

// Writes all of `body` to `stream`, in pieces of kBodyChunk when it is held in a file; with
// `chunked`, framed as HTTP/1.1 chunks followed by the last chunk. Each piece must be taken
// within kSendIdleLimit (the stream's lowest layer is a beast::tcp_stream); no limit is left
// on the stream afterwards.
template <class Stream>
boost::asio::awaitable<boost::beast::error_code> SendBody(Stream& stream, const BodyBuffer& body,
                                                          bool chunked) {
  auto ec = co_await SendBodyPieces(stream, body, chunked);
  boost::beast::get_lowest_layer(stream).expires_never();
  co_return ec;
}

// True for a status whose answers never carry a body.
inline bool IsBodilessStatus(int status) { return status < 200 || status == 204 || status == 304; }

// Sends `response` (its header moves into the message written) as the answer to a request of
// HTTP `version` (10 or 11). The header names go out in canonical form; the body is framed by
// its length, or in chunks when an HTTP/1.1 answer has a Content-Encoding and no length; an
// answer to HEAD, or with a bodiless status, goes without its body.
template <class Stream>
boost::asio::awaitable<boost::beast::error_code> SendResponse(Stream& stream, Response& response,
                                                              unsigned version, bool head,
                                                              bool keep_alive) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  int status = response.status < 200 || response.status > 999 ? 200 : response.status;
  CanonicalizeHeaderNames(response.header);
  http::response<http::empty_body> res;
  static_cast<http::fields&>(res) = std::move(response.header);
  res.version(version == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(status));
  bool bodiless = IsBodilessStatus(status);
  res.erase(http::field::transfer_encoding);
  res.keep_alive(keep_alive);
  bool chunked = false;
  if (bodiless) {
    res.erase(http::field::content_length);
  } else if (!head) {
    // A compressed answer has lost its length: it goes out in chunks.
    if (res.count(http::field::content_length) == 0 &&
        res.count(http::field::content_encoding) > 0 && res.version() == 11) {
      res.chunked(true);
      chunked = true;
    } else {
      res.content_length(response.body.Size());
    }
  }
  auto& lowest = boost::beast::get_lowest_layer(stream);
  lowest.expires_after(kSendIdleLimit);
  if (!head && !bodiless && !chunked && !response.body.Spilled()) {
    // A body held in memory goes out with the header in one write.
    http::response<http::span_body<const char>> whole(std::move(res.base()));
    std::string_view memory = response.body.Memory();
    whole.body() = {memory.data(), memory.size()};
    http::response_serializer<http::span_body<const char>> serializer(whole);
    auto [ec, n] =
        co_await http::async_write(stream, serializer, net::as_tuple(net::use_awaitable));
    lowest.expires_never();
    co_return ec;
  }
  http::response_serializer<http::empty_body> serializer(res);
  auto [ec, n] =
      co_await http::async_write_header(stream, serializer, net::as_tuple(net::use_awaitable));
  lowest.expires_never();
  if (ec || head || bodiless) co_return ec;
  co_return co_await SendBody(stream, response.body, chunked);
}

// A short plain-text answer after which the connection is closed.
std::string Refusal(boost::beast::http::status status);

// Writes `text` (a whole answer, head and body), then reads and drops what the client still
// sends for a short, bounded while, so that closing the connection does not reset it before the
// answer was read.
template <class Stream>
boost::asio::awaitable<void> SendAndLinger(Stream& stream, std::string text) {
  namespace net = boost::asio;
  constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
  auto& lowest = boost::beast::get_lowest_layer(stream);
  lowest.expires_after(kSendIdleLimit);
  auto [ec, n] = co_await net::async_write(stream, net::buffer(text), as_tuple);
  if (!ec) {
    boost::beast::error_code ignored;
    lowest.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    lowest.expires_after(kLingerLimit);
    std::string sink(16 * 1024, '\0');
    size_t drained = 0;
    while (drained < kLingerBytes) {
      auto [rec, got] = co_await lowest.async_read_some(net::buffer(sink), as_tuple);
      if (rec) break;
      drained += got;
    }
  }
  lowest.expires_never();
}

// Writes the refusal for `status` (SendAndLinger), after which the connection is closed.
template <class Stream>
boost::asio::awaitable<void> Refuse(Stream& stream, boost::beast::http::status status) {
  // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
  std::string text = Refusal(status);
  co_await SendAndLinger(stream, std::move(text));
}

}  // namespace msup::front
