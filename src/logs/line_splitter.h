#pragma once
// Cuts a stream of bytes (a program's output) into lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace msup::logs {

// The longest line passed on whole; a longer one is cut into pieces of this size, each passed
// on as a line of its own.
inline constexpr size_t kMaxLineLength = size_t{64} << 10;  // 64 KiB

// Not safe for concurrent use.
class LineSplitter {
 public:
  // Appends to `lines` every line that `bytes` completes, each ending in '\n' (a piece of
  // kMaxLineLength bytes cut from a longer line gets one; the limit counts the text without its
  // line feed). Returns how many lines it appended.
  size_t Feed(std::string_view bytes, std::string& lines);
  // The end of the stream: appends the unfinished last line, if any, with a '\n'. Returns 1 when
  // there was one, else 0.
  size_t Finish(std::string& lines);

 private:
  std::string partial_;  // the unfinished line, shorter than kMaxLineLength
};

}  // namespace msup::logs
