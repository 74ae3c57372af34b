#include "logs/line_tail.h"

#include <algorithm>

namespace msup::logs {
namespace {

std::string Shown(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() <= LineTail::kLineLimit) return std::string(line);
  size_t cut = LineTail::kLineLimit;
  // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "\xE2\x80\xA6";
}

}  // namespace

void LineTail::Add(std::string_view lines) {
  std::lock_guard lock(mu_);
  if (lines.size() >= kKeptBytes) {
    text_.assign(lines.substr(lines.size() - kKeptBytes));
    cut_ = true;
    return;
  }
  // Trimmed only once the text has doubled: each byte is moved at most once on average.
  if (text_.size() + lines.size() > 2 * kKeptBytes) {
    text_.erase(0, text_.size() + lines.size() - kKeptBytes);
    cut_ = true;
  }
  text_.append(lines);
}

std::vector<std::string> LineTail::Lines() const {
  std::string text;
  bool cut = false;
  {
    std::lock_guard lock(mu_);
    const size_t keep = std::min(text_.size(), kKeptBytes);
    text.assign(text_, text_.size() - keep, keep);
    cut = cut_ || keep < text_.size();
  }
  std::string_view rest(text);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  size_t end = rest.size();
  while (lines.size() < kLines) {
    const size_t newline = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    if (newline == std::string_view::npos) {
      if (!cut) lines.push_back(Shown(rest.substr(0, end)));  // else it begins inside a line
      break;
    }
    lines.push_back(Shown(rest.substr(newline + 1, end - newline - 1)));
    end = newline;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace msup::logs
