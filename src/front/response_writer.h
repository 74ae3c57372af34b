#pragma once
// The writer a request handler answers through, and the connection it can take over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace msup::front {

// A browser connection taken over by a handler (for a protocol switch). Used by one task at
// a time; closed when the handler returns.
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

// Records an answer; the connection sends it once the handler returns. Used by one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header map; change it before WriteHeader.
  virtual boost::beast::http::fields& Header() = 0;
  // Appends body bytes (a writer on a connection sends status 200 first when none was set)
  // and returns their count.
  virtual size_t Write(std::string_view bytes) = 0;
  // Sets the status.
  virtual void WriteHeader(int status) = 0;
  // True when this writer can hand its connection over.
  virtual bool CanHijack() const { return false; }
  // Hands the browser connection over, or fails with "hijacker not compatible".
  virtual Result<HijackedConn*> Hijack() { return Error::Format("hijacker not compatible"); }
};

}  // namespace msup::front
