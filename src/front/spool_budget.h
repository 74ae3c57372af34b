#pragma once
// The share of the temporary folder that the front's buffered bodies may take together.

#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>

#include "platform/temp_file.h"
#include "util/error.h"

namespace msup::front {

// Bytes that all bodies held in temporary files may take together.
inline constexpr uint64_t kDefaultSpoolBudget = uint64_t{2} << 30;
// Temporary files never leave less than this share (in percent) of their file system free.
inline constexpr uint64_t kKeepFreePercent = 10;
// The free space is read again after this many bytes were reserved since the last reading, and
// whenever the room known from that reading runs out.
inline constexpr uint64_t kSpaceRereadBytes = 16 << 20;

// Why a reservation was refused: Error::code() of the failure is one of these.
enum class SpoolRefusal {
  kBudget = 1,   // the bytes would pass the budget
  kDiskFull = 2  // the bytes would leave too little of the file system free
};
std::error_code make_error_code(SpoolRefusal refusal);
// True when `error` is a refusal of a SpoolBudget (not a failure of the storage itself).
bool IsSpoolRefusal(const Error& error);

// Counts the bytes of every temporary file of the front's bodies. Created once by the front;
// every buffer of a body reserves bytes before its file grows and releases them when it is
// destroyed. Safe for concurrent use from every event loop (atomics only).
class SpoolBudget {
 public:
  using SpaceProbe = std::function<Result<platform::DiskSpace>()>;

  // `probe` reads the free space of the temporary folder's file system; when it fails, only
  // `limit` holds until the next reading.
  explicit SpoolBudget(uint64_t limit = kDefaultSpoolBudget,
                       SpaceProbe probe = platform::TempFolderSpace);
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  // Takes `bytes` more, or fails taking nothing (an error whose code is a SpoolRefusal, with
  // the figures in its text) when they would pass the limit or leave less than
  // kKeepFreePercent of the file system free.
  Result<> Reserve(uint64_t bytes);
  // Gives back bytes taken by Reserve.
  void Release(uint64_t bytes);

  uint64_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
  uint64_t Limit() const { return limit_; }

 private:
  const uint64_t limit_;
  const SpaceProbe probe_;
  std::atomic<uint64_t> in_use_{0};
  // Bytes the file system can still take above its kept-free share: the last reading less the
  // bytes reserved since, plus those released since. Below zero before the first reading.
  std::atomic<int64_t> room_{-1};
  std::atomic<uint64_t> since_reading_{0};  // bytes reserved since the last reading
};

}  // namespace msup::front

template <>
struct std::is_error_code_enum<msup::front::SpoolRefusal> : std::true_type {};
