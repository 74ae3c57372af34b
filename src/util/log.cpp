#include "util/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace msup::log {
namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  return "INFO";
}

bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view value) {
  if (!NeedsQuotes(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(now));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", utc, static_cast<int>(ms.count()));
}

}  // namespace

std::string FormatLine(std::string_view time, Level level, std::string_view message,
                       Fields fields) {
  std::string line;
  line.reserve(64 + message.size());
  line.append(time);
  line.push_back(' ');
  line.append(LevelName(level));
  line.push_back(' ');
  line.append(message);
  for (const Field& field : fields) {
    line.push_back(' ');
    line.append(field.key);
    line.push_back('=');
    AppendValue(line, field.value);
  }
  return line;
}

namespace {

// Standard error as bytes. One write per line keeps concurrent entries whole: standard error is
// unbuffered, so the line goes out in one piece, and the stream's lock keeps the threads' lines
// apart.
void WriteToStandardError(std::string_view line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    size_t n = std::fwrite(data, 1, left, stderr);
    data += n;
    left -= n;
    if (left == 0 || !std::ferror(stderr) || errno != EINTR) break;
    std::clearerr(stderr);
  }
}

std::atomic<Sink> sink{WriteToStandardError};

std::mutex copy_mu;
std::shared_ptr<const Copy> copy;  // Guarded by copy_mu; null: none.

std::shared_ptr<const Copy> CurrentCopy() {
  std::lock_guard lock(copy_mu);
  return copy;
}

std::string Line(Level level, std::string_view message, Fields fields) {
  std::string line = FormatLine(Now(), level, message, fields);
  line.push_back('\n');
  return line;
}

}  // namespace

void SetSink(Sink new_sink) { sink = new_sink != nullptr ? new_sink : WriteToStandardError; }

void SetCopy(Copy new_copy) {
  auto replacement = new_copy ? std::make_shared<const Copy>(std::move(new_copy)) : nullptr;
  std::lock_guard lock(copy_mu);
  copy.swap(replacement);
  // The old copy is released after the lock; a line still being written to it keeps it alive.
}

void Write(Level level, std::string_view message, Fields fields) {
  const std::string line = Line(level, message, fields);
  sink.load()(line);
  if (auto to = CurrentCopy()) (*to)(line);
}

void WriteToStandardErrorOnly(Level level, std::string_view message, Fields fields) {
  sink.load()(Line(level, message, fields));
}

void WriteLinesToSink(std::string_view lines) {
  if (!lines.empty()) sink.load()(lines);
}

}  // namespace msup::log
