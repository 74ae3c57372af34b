#pragma once
// The last lines of a program's output, kept in memory for the status page.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace msup::logs {

// Safe for concurrent use. Adding costs a copy of the text; the lines are found only when
// asked for.
class LineTail {
 public:
  // At most this many lines are given back.
  static constexpr size_t kLines = 200;
  // The last this many bytes of text are kept, so that long lines give fewer than kLines.
  static constexpr size_t kKeptBytes = size_t{256} << 10;
  // A longer line is given back cut to this many bytes (at a UTF-8 character boundary) and
  // marked with "…".
  static constexpr size_t kLineLimit = 4096;

  // Takes whole lines, each ending in '\n'.
  void Add(std::string_view lines);
  // The last lines, oldest first, without their line ends ("\n" or "\r\n").
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string text_;  // Guarded by mu_: the latest text, at most 2 * kKeptBytes.
  bool cut_ = false;  // Guarded by mu_: text_ begins inside a line.
};

}  // namespace msup::logs
