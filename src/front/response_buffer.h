#pragma once
// A response writer that records a whole answer and copies it to the real writer on demand,
// and the body store that keeps large bodies out of memory.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "front/response_writer.h"

namespace msup::front {

// Size of the pieces in which a body held in a file is read and sent.
inline constexpr size_t kBodyChunk = 64 * 1024;
// A peer that takes no piece of a body for this long is cut off.
inline constexpr auto kSendIdleLimit = std::chrono::seconds(60);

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

// Used by one forwarding attempt; copied at most once with WriteToResponse, or dropped.
class httpResponseBuffer : public ResponseWriter {
 public:
  explicit httpResponseBuffer(ResponseWriter& w) : w(w) {}

  // The buffer's own header map (not the real writer's).
  boost::beast::http::fields& Header() override { return header; }
  // Appends to the body; the status is left as it is. Returns 0 when the bytes could not be
  // kept (the temporary file failed); Failed() tells so.
  size_t Write(std::string_view bytes) override;
  // Takes `bytes` as the body, or appends them to what was written before.
  void WriteBody(BodyBuffer&& bytes) override;
  // Records the status; a later call replaces an earlier one.
  void WriteHeader(int status) override { statusCode = status; }
  // Delegates to the real writer when it can hand over its connection; otherwise fails with
  // "hijacker not compatible".
  bool CanHijack() const override { return w.CanHijack(); }
  Result<HijackedConn*> Hijack() override;

  // Adds every recorded header value to the real writer under its canonical name (after the
  // values it already has), then sends the status and the body. Failures are ignored.
  void WriteToResponse();

  int64_t StatusCode() const { return statusCode; }
  const BodyBuffer& Body() const { return body; }
  // The first failure to keep body bytes, if any.
  const std::optional<Error>& Failed() const { return failed; }

 private:
  ResponseWriter& w;
  int64_t statusCode = 0;
  BodyBuffer body;
  boost::beast::http::fields header;
  std::optional<Error> failed;
};

// "content-type" -> "Content-Type". A name holding a blank or a byte outside the HTTP token
// characters is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace msup::front
