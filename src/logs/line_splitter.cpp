#include "logs/line_splitter.h"

#include <cstring>

namespace msup::logs {
namespace {

// The end (one past the '\n') of the line that starts at `from`, when its text is at most
// kMaxLineLength - `taken` bytes long; 0 otherwise (too long, or not finished in `bytes`).
size_t LineEnd(std::string_view bytes, size_t from, size_t taken) {
  const size_t limit = std::min(bytes.size() - from, kMaxLineLength - taken + 1);
  const void* found = std::memchr(bytes.data() + from, '\n', limit);
  return found == nullptr ? 0
                          : static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
}

}  // namespace

size_t LineSplitter::Feed(std::string_view bytes, std::string& lines) {
  size_t count = 0;
  while (!bytes.empty()) {
    size_t end = LineEnd(bytes, 0, partial_.size());
    if (end != 0) {
      if (!partial_.empty()) {
        lines.append(partial_);
        partial_.clear();
      }
      ++count;
      // Every following whole line in the same append, as long as none is too long: short
      // lines cost one scan and one copy.
      while (end < bytes.size()) {
        const size_t next = LineEnd(bytes, end, 0);
        if (next == 0) break;
        end = next;
        ++count;
      }
      lines.append(bytes.data(), end);
      bytes.remove_prefix(end);
      continue;
    }
    const size_t room = kMaxLineLength - partial_.size();
    if (bytes.size() > room) {
      // More than kMaxLineLength bytes without a line feed: cut after kMaxLineLength.
      lines.append(partial_);
      lines.append(bytes.data(), room);
      lines.push_back('\n');
      partial_.clear();
      ++count;
      bytes.remove_prefix(room);
      continue;
    }
    partial_.append(bytes);
    break;
  }
  return count;
}

size_t LineSplitter::Finish(std::string& lines) {
  if (partial_.empty()) return 0;
  lines.append(partial_);
  lines.push_back('\n');
  partial_.clear();
  return 1;
}

}  // namespace msup::logs
