#pragma once
// A body of any size: in memory up to a threshold, beyond it in an anonymous temporary file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "front/spool_budget.h"
#include "platform/temp_file.h"
#include "util/error.h"

namespace msup::front {

// Bytes past this size move from memory to an anonymous temporary file.
inline constexpr size_t kSpillThreshold = 1 << 20;
// Size of the pieces in which a body held in a file is read and sent.
inline constexpr size_t kBodyChunk = 64 * 1024;

// Held in memory up to a threshold, beyond it in an anonymous temporary file that is deleted
// when the buffer is destroyed. Every byte of the file is reserved from a SpoolBudget (and the
// share of the client it belongs to) before it is written, and given back when the buffer is
// destroyed, emptied by Assign or moved from. Move-only; used by one task at a time.
class BodyBuffer {
 public:
  // Without a budget (null), the file may grow without a bound. The budget must outlive the
  // buffer and whatever it is moved into.
  explicit BodyBuffer(SpoolShare share = {}, size_t threshold = kSpillThreshold)
      : share_(std::move(share)), threshold_(threshold) {}
  ~BodyBuffer();
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;

  // Appends `bytes`. Fails when the budget refuses them (IsSpoolRefusal of the error), or when
  // the temporary file cannot be created or written.
  Result<> Append(std::string_view bytes);
  // Replaces the content with `text`, taking its storage when it fits in memory; the budget
  // stays.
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
  // Where the temporary file is counted (a new body of the same client counts there too).
  const SpoolShare& Share() const { return share_; }

 private:
  void ReleaseReserved();

  SpoolShare share_;
  size_t threshold_;
  uint64_t reserved_ = 0;  // taken from budget_ for the file
  uint64_t size_ = 0;
  std::string memory_;
  platform::TempFile file_;
};

}  // namespace msup::front
