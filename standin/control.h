#pragma once
// The stand-in's start-up files: the optional control file "standin.json" that tests use to
// steer it, the pid logs, the environment dump and the stable server identifier.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

namespace msup::standin {

// The event state the stand-in reports in its health check and shows on its pages.
struct EventState {
  bool in_progress = false;
  bool championship = false;
  bool race_weekend = false;
  bool practice = false;
  int64_t drivers = 0;
};

// The contents of "standin.json"; every member is optional in the file.
struct ControlFile {
  std::optional<int64_t> exit_after_ms;  // absent: run until interrupted
  int exit_status = 0;
  // Every start after the first ends at once with exit_status: a crash loop.
  bool crash_on_restart = false;
  bool health_ok = true;
  int64_t health_ok_after_ms = 0;
  int64_t listen_delay_ms = 0;
  // On an interrupt: wait this long (still serving) before ending, and end with this status
  // (3221225786, STATUS_CONTROL_C_EXIT, is how a Windows program ends on a console event it
  // does not handle).
  int64_t stop_delay_ms = 0;
  int64_t interrupt_exit_status = 0;
  // After this long the program stops doing anything, interrupts included, as a hung one does:
  // its only thread blocks for good. Absent: never.
  std::optional<int64_t> hang_after_ms;
  // After this long the program crashes (an access violation, unhandled). Absent: never.
  std::optional<int64_t> fault_after_ms;
  std::string env_file;  // empty: no environment dump
  EventState event;
  // Output for the supervisor's capture: a line on standard output at start, a line on standard
  // error just before the exit that exit_after_ms asks for, one line of this many bytes on
  // standard output at start, and lines of 100 bytes on standard output at this many megabytes
  // (10^6 bytes) a second for as long as it runs.
  std::string say;
  std::string say_before_exit;
  int64_t long_line_bytes = 0;
  int64_t write_mb_per_s = 0;
};

// Reads the control file; a missing file gives the defaults. Fails on unreadable or malformed
// content, or on a member of the wrong type.
Result<ControlFile> ReadControlFile(const std::filesystem::path& file);

// The event state of "event.json", an object like standin.json's `event`, which a test may write
// and change while the stand-in runs (it is read at every use); nullopt when the file is missing
// or not such an object.
std::optional<EventState> ReadEventFile(const std::filesystem::path& file);

// Appends "<pid>\n" to `file`, creating it when missing.
Result<> AppendPidLine(const std::filesystem::path& file);

// Writes the process environment, one NAME=value per line, sorted.
Result<> WriteEnvironment(const std::filesystem::path& file);

// Returns the identifier kept in `file`, first making a random UUID there when the file is
// missing or empty.
Result<std::string> LoadOrMakeServerId(const std::filesystem::path& file);

}  // namespace msup::standin
