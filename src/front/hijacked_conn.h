#pragma once
// A browser connection taken over from the HTTP server for a protocol switch (front/tunnel.h).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace msup::front {

// Used by one task at a time.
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

}  // namespace msup::front
