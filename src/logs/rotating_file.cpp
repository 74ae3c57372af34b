#include "logs/rotating_file.h"

#include <fmt/format.h>

#include <algorithm>

#include "fs/fs.h"
#include "platform/file_info.h"

namespace msup::logs {
namespace {

size_t CountLines(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The length of the longest run of whole lines at the start of `lines` that takes at most
// `room` bytes; 0 when even the first line is longer.
size_t WholeLinesWithin(std::string_view lines, uint64_t room) {
  size_t end = 0;
  while (end < lines.size()) {
    size_t newline = lines.find('\n', end);
    size_t next = newline == std::string_view::npos ? lines.size() : newline + 1;
    if (next > room) break;
    end = next;
  }
  return end;
}

}  // namespace

std::filesystem::path RotatedPath(const std::filesystem::path& path, int n) {
  std::filesystem::path rotated = path;
  rotated += "." + std::to_string(n);  // ASCII only: the same in every narrow encoding
  return rotated;
}

RotatingFile::RotatingFile(std::filesystem::path path, Rotation rotation, TroubleReport report)
    : path_(std::move(path)), rotation_(rotation), report_(std::move(report)) {}

uint64_t RotatingFile::DroppedLines() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Result<> RotatingFile::Open() {
  if (path_.has_parent_path()) {
    if (auto made = fsutil::MkdirAll(path_.parent_path()); !made) return made.error();
  }
  auto file = platform::File::OpenForAppending(path_, 0666);
  if (!file) return file.error();
  auto info = platform::Stat(path_);
  size_ = info ? static_cast<uint64_t>(std::max<int64_t>(info->size, 0)) : 0;
  file_ = std::move(*file);
  return Ok();
}

void RotatingFile::Keep(std::string_view lines) {
  const size_t room = kPendingLimit > pending_.size() ? kPendingLimit - pending_.size() : 0;
  const size_t kept = WholeLinesWithin(lines, room);
  pending_.append(lines.substr(0, kept));
  const size_t lost = CountLines(lines.substr(kept));
  dropped_ += lost;
  unreported_drops_ += lost;
}

void RotatingFile::Rotate() {
  file_.reset();
  size_ = 0;
  // Oldest first, each moved one place up; a missing one is no failure.
  Result<> moved = Ok();
  if (rotation_.keep > 0) {
    (void)platform::RemoveFile(RotatedPath(path_, rotation_.keep));
    for (int n = rotation_.keep - 1; n >= 1; --n) {
      (void)platform::RenameFile(RotatedPath(path_, n), RotatedPath(path_, n + 1));
    }
    moved = platform::RenameFile(path_, RotatedPath(path_, 1));
  } else {
    moved = platform::RemoveFile(path_);
  }
  if (!moved && !moved.error().IsNotFound()) {
    // The current file stays, and grows past its limit until the next try.
    report_("Could not rotate the log file", moved.error());
    next_rotation_ = Clock::now() + kRotationRetryInterval;
  }
}

Result<> RotatingFile::WriteRotating(std::string_view lines, std::string_view& rest) {
  while (!lines.empty()) {
    if (!file_) {
      if (auto opened = Open(); !opened) {
        rest = lines;
        return opened.error();
      }
    }
    std::string_view chunk = lines;
    if (size_ + lines.size() > rotation_.max_size) {
      const uint64_t room = rotation_.max_size > size_ ? rotation_.max_size - size_ : 0;
      const size_t fits = WholeLinesWithin(lines, room);
      if (fits == 0 && size_ > 0) {
        if (Clock::now() >= next_rotation_) {
          Rotate();
          continue;
        }
        chunk = lines;  // rotation is held off: the current file takes everything
      } else if (fits == 0) {
        // A line longer than the limit, alone in a new file.
        chunk = lines.substr(0, WholeLinesWithin(lines, lines.find('\n') + 1));
      } else {
        chunk = lines.substr(0, fits);
      }
      if (chunk.empty()) chunk = lines;  // no line feed at all: written as it is
    }
    if (auto written = file_->Write(chunk); !written) {
      file_.reset();
      rest = lines;
      return written.error();
    }
    size_ += chunk.size();
    lines.remove_prefix(chunk.size());
  }
  return Ok();
}

void RotatingFile::Append(std::string_view lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mu_);
  try {
    if (failing_ && Clock::now() < next_try_) {
      Keep(lines);
      return;
    }
    std::string_view rest;
    Result<> written = Ok();
    if (!pending_.empty()) {
      std::string waiting = std::move(pending_);
      pending_.clear();
      written = WriteRotating(waiting, rest);
      if (!written) {
        pending_.assign(rest);
        Keep(lines);
      } else if (unreported_drops_ > 0) {
        const std::string note = fmt::format(
            "[{} lines dropped here: the log file could not be written]\n", unreported_drops_);
        unreported_drops_ = 0;
        written = WriteRotating(note, rest);
      }
    }
    if (written) {
      written = WriteRotating(lines, rest);
      if (!written) Keep(rest);
    }
    if (!written) {
      if (!failing_) report_("Could not write the log file", written.error());
      failing_ = true;
      next_try_ = Clock::now() + kRetryInterval;
      return;
    }
    failing_ = false;
  } catch (...) {
    // Out of memory while keeping lines: these are lost, the next call tries again.
    failing_ = true;
    next_try_ = Clock::now() + kRetryInterval;
  }
}

}  // namespace msup::logs
