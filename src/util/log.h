#pragma once
// The process-wide levelled logger. Each entry is one text line on standard error:
//
//   2026-12-14T06:01:02.123Z INFO Starting server 0 address=127.0.0.1:8772
//
// time (UTC, milliseconds), level, message, then the fields as key=value pairs in the order
// given. A value is quoted (with \" \\ \n \r \t escapes) when it is empty or holds a blank, a
// quote, an equals sign or a control character. A failure always goes in the field "error".
// Safe for concurrent use: each line is written with a single write.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace msup::log {

enum class Level { kInfo, kWarning, kError, kFatal };

struct Field {
  std::string_view key;
  std::string_view value;
};
using Fields = std::initializer_list<Field>;

void Write(Level level, std::string_view message, Fields fields = {});

inline void Info(std::string_view message, Fields fields = {}) {
  Write(Level::kInfo, message, fields);
}
inline void Warning(std::string_view message, Fields fields = {}) {
  Write(Level::kWarning, message, fields);
}
inline void Error(std::string_view message, Fields fields = {}) {
  Write(Level::kError, message, fields);
}
// Logs at fatal level only; the caller ends the process with exit status 1
// (start-up does so through its Fatal step).
inline void Fatal(std::string_view message, Fields fields = {}) {
  Write(Level::kFatal, message, fields);
}

// Where the lines go: each whole line, with its line feed, is passed to the sink in one call.
// By default they are written to standard error as UTF-8 bytes; the platform layer may route
// them elsewhere (a Windows console takes UTF-16: platform/console.h). Set before other threads
// log.
using Sink = void (*)(std::string_view line);
void SetSink(Sink sink);

// A second destination for every line, after standard error: the log file. Called with each
// whole line, with its line feed, from whichever thread logs; it must be safe for that and must
// not log. Empty: none. Safe to call at any time; a line being written while the copy is
// replaced goes to the old one or the new one.
using Copy = std::function<void(std::string_view line)>;
void SetCopy(Copy copy);

// Writes a line to standard error only, never to the copy: for trouble with the log file
// itself.
void WriteToStandardErrorOnly(Level level, std::string_view message, Fields fields = {});

// Writes text that is already whole lines (each ending in '\n') where log lines go on standard
// error, through the sink, and not to the copy: other programs' output shown beside the log.
void WriteLinesToSink(std::string_view lines);

// The formatted line without the trailing line feed (exposed for tests).
std::string FormatLine(std::string_view time, Level level, std::string_view message, Fields fields);

}  // namespace msup::log
