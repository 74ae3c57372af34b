#pragma once
// The writer a handler written against a connection answers through, and the connection it
// can take over. The front's own handlers return their answers as values (front/reply.h); this
// is the contract of the buffered writer (front/response_buffer.h).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "front/body_buffer.h"
#include "util/error.h"

namespace msup::front {

// A browser connection handed over for a protocol switch. Used by one task at a time.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
  virtual boost::asio::awaitable<std::pair<boost::beast::error_code, size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<boost::beast::error_code> WriteAll(
      boost::asio::const_buffer buffer) = 0;
  // Closes the connection; pending reads and writes end with an error.
  virtual void Close() = 0;
  // Bytes the connection had already read from the browser beyond the request; the caller
  // takes them (the string is left empty).
  std::string buffered;
};

// Records an answer. Used by one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header map; change it before WriteHeader.
  virtual boost::beast::http::fields& Header() = 0;
  // Appends body bytes and returns their count.
  virtual size_t Write(std::string_view bytes) = 0;
  // Sets the status.
  virtual void WriteHeader(int status) = 0;
  // Appends a whole body; writers that hold bodies themselves take it over without a copy.
  virtual void WriteBody(BodyBuffer&& body);
  // True when this writer can hand its connection over.
  virtual bool CanHijack() const { return false; }
  // Hands the browser connection over, or fails with "hijacker not compatible".
  virtual Result<HijackedConn*> Hijack() { return Error::Format("hijacker not compatible"); }
};

}  // namespace msup::front
