#pragma once
// A body of any size: in memory up to a threshold, beyond it in an anonymous temporary file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/temp_file.h"
#include "util/error.h"

namespace msup::front {

// Bytes past this size move from memory to an anonymous temporary file.
inline constexpr size_t kSpillThreshold = 1 << 20;
// Size of the pieces in which a body held in a file is read and sent.
inline constexpr size_t kBodyChunk = 64 * 1024;

// Held in memory up to a threshold, beyond it in an anonymous temporary file that is deleted
// when the buffer is destroyed. Move-only; used by one task at a time.
class BodyBuffer {
 public:
  explicit BodyBuffer(size_t threshold = kSpillThreshold) : threshold_(threshold) {}
  BodyBuffer(BodyBuffer&&) noexcept = default;
  BodyBuffer& operator=(BodyBuffer&&) noexcept = default;

  // Appends `bytes`; fails when the temporary file cannot be created or written.
  Result<> Append(std::string_view bytes);
  // Replaces the content with `text`, taking its storage when it fits in memory.
  Result<> Assign(std::string&& text);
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
  // The whole body as one text; the memory is handed over without a copy.
  Result<std::string> TakeText() &&;

 private:
  size_t threshold_;
  uint64_t size_ = 0;
  std::string memory_;
  platform::TempFile file_;
};

}  // namespace msup::front
