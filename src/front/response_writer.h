#pragma once
// The writer a request handler answers through, and the connection it can take over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/temp_file.h"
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

// Bytes past this size move from memory to an anonymous temporary file.
inline constexpr size_t kSpillThreshold = 1 << 20;

// A body of any size: held in memory up to a threshold, beyond it in an anonymous temporary
// file that is deleted when the buffer is destroyed. Move-only; used by one task at a time.
class BodyBuffer {
 public:
  explicit BodyBuffer(size_t threshold = kSpillThreshold) : threshold_(threshold) {}
  BodyBuffer(BodyBuffer&&) noexcept = default;
  BodyBuffer& operator=(BodyBuffer&&) noexcept = default;

  // Appends `bytes`; fails when the temporary file cannot be created or written.
  Result<> Append(std::string_view bytes);
  uint64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // True once the bytes live in the temporary file.
  bool Spilled() const { return file_.IsOpen(); }
  // The bytes, while they are held in memory (empty once spilled).
  std::string_view Memory() const { return memory_; }
  // Reads up to `size` bytes at `offset`; 0 at the end.
  Result<size_t> Read(uint64_t offset, char* out, size_t size) const;
  // The whole body as one text.
  Result<std::string> Text() const;

 private:
  size_t threshold_;
  uint64_t size_ = 0;
  std::string memory_;
  platform::TempFile file_;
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
  // Appends a whole body; writers that hold bodies themselves take it over without a copy.
  virtual void WriteBody(BodyBuffer&& body);
  // True when this writer can hand its connection over.
  virtual bool CanHijack() const { return false; }
  // Hands the browser connection over, or fails with "hijacker not compatible".
  virtual Result<HijackedConn*> Hijack() { return Error::Format("hijacker not compatible"); }
};

}  // namespace msup::front
