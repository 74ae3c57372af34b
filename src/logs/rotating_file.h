#pragma once
// A log file that rotates: multiserver.log grows to its size limit, then becomes
// multiserver.log.1 (the older ones move up to .2, .3 ..., the oldest beyond the kept count is
// removed) and a new multiserver.log begins.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "util/error.h"

namespace msup::logs {

inline constexpr uint64_t kDefaultMaxSize = uint64_t{10} << 20;  // 10 MiB
inline constexpr int kDefaultKeep = 5;

struct Rotation {
  // The size at which the file rotates. A line never straddles two files: a line that would
  // take the file past this size begins the next one (a single line longer than the limit
  // fills a file of its own).
  uint64_t max_size = kDefaultMaxSize;
  // How many rotated files are kept (.1 ... .keep); 0 keeps none.
  int keep = kDefaultKeep;
};

// Told once when the file stops taking lines (with the failure), and once when rotating fails;
// not told again until writing has worked in between. Called with the file's lock held: it must
// not write to this file.
using TroubleReport = std::function<void(std::string_view what, const Error& error)>;

// Safe for concurrent use: each Append is written whole, in the order the calls take the lock.
class RotatingFile {
 public:
  // The file is opened (created with its missing folders, appended to when it exists) at the
  // first Append.
  RotatingFile(std::filesystem::path path, Rotation rotation, TroubleReport report);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `lines`: one or more whole lines, each ending in '\n'. While the file cannot be
  // written, lines wait in memory (up to kPendingLimit; beyond that the newest are dropped and
  // counted) and the file is tried again at most once per kRetryInterval; once it works, the
  // waiting lines go first, then a line saying how many were dropped. Never throws.
  void Append(std::string_view lines);

  // Lines dropped so far because the file could not be written.
  uint64_t DroppedLines() const;

  const std::filesystem::path& path() const { return path_; }

  // What waits in memory at most while the file cannot be written.
  static constexpr size_t kPendingLimit = size_t{1} << 20;
  static constexpr auto kRetryInterval = std::chrono::seconds(1);
  // After a failed rotation, the file grows past its limit for this long before the next try
  // (another program may hold the old file open without sharing it).
  static constexpr auto kRotationRetryInterval = std::chrono::seconds(60);

 private:
  using Clock = std::chrono::steady_clock;
  Result<> Open();
  // Writes whole lines, rotating between them where the limit asks; the part not written is
  // returned through `rest` on a failure.
  Result<> WriteRotating(std::string_view lines, std::string_view& rest);
  void Rotate();
  void Keep(std::string_view lines);

  const std::filesystem::path path_;
  const Rotation rotation_;
  const TroubleReport report_;

  mutable std::mutex mu_;
  std::optional<platform::File> file_;  // Guarded by mu_.
  uint64_t size_ = 0;                   // Guarded by mu_: bytes in the current file.
  std::string pending_;                 // Guarded by mu_: lines waiting for the file.
  bool failing_ = false;                // Guarded by mu_.
  Clock::time_point next_try_{};        // Guarded by mu_: while failing.
  Clock::time_point next_rotation_{};   // Guarded by mu_: after a failed rotation.
  uint64_t dropped_ = 0;                // Guarded by mu_: in all.
  uint64_t unreported_drops_ = 0;       // Guarded by mu_: not yet noted in the file.
};

// The path of rotated file number `n` (1 for the newest): "<path>.<n>".
std::filesystem::path RotatedPath(const std::filesystem::path& path, int n);

}  // namespace msup::logs
