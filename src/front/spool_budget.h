#pragma once
// The share of the temporary folder that the front's buffered bodies may take together.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/temp_file.h"
#include "util/error.h"

namespace msup::front {

// Bytes that all bodies held in temporary files may take together.
inline constexpr uint64_t kDefaultSpoolBudget = uint64_t{2} << 30;
// The share of the budget that the bodies of one client address may hold together: a quarter,
// so that an upload or download of a few hundred MiB still passes, and one address that stalls
// its transfers leaves three quarters to everyone else.
inline constexpr uint64_t kClientShareDivisor = 4;
// Temporary files never leave less than this share (in percent) of their file system free.
inline constexpr uint64_t kKeepFreePercent = 10;
// The free space is read again after this many bytes were reserved since the last reading, and
// whenever the room known from that reading runs out.
inline constexpr uint64_t kSpaceRereadBytes = 16 << 20;

// Why a reservation was refused: Error::code() of the failure is one of these.
enum class SpoolRefusal {
  kBudget = 1,      // the bytes would pass the budget
  kDiskFull = 2,    // the bytes would leave too little of the file system free
  kClientShare = 3  // the bytes would pass the share of the client address they belong to
};
std::error_code make_error_code(SpoolRefusal refusal);
// True when `error` is a refusal of a SpoolBudget (not a failure of the storage itself).
bool IsSpoolRefusal(const Error& error);

// The bytes that the bodies of one client address hold in temporary files, part of a
// SpoolBudget (SpoolBudget::Client). Shared by every body of that address; safe for concurrent
// use (an atomic).
class SpoolClient {
 public:
  uint64_t InUse() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  friend class SpoolBudget;
  std::atomic<uint64_t> in_use_{0};
};

class SpoolBudget;

// Where the temporary-file bytes of a body are counted: the front's budget (null: nowhere), and
// within it the share of the client address the body belongs to (null: no share).
struct SpoolShare {
  SpoolShare() = default;
  SpoolShare(SpoolBudget* spool_budget, std::shared_ptr<SpoolClient> spool_client = nullptr)
      : budget(spool_budget), client(std::move(spool_client)) {}
  SpoolBudget* budget = nullptr;
  std::shared_ptr<SpoolClient> client;
};

// Counts the bytes of every temporary file of the front's bodies, in all and per client
// address. Created once by the front; every buffer of a body reserves bytes before its file
// grows and releases them when it is destroyed. Safe for concurrent use from every event loop
// (atomics, and a lock around the table of client addresses).
class SpoolBudget {
 public:
  using SpaceProbe = std::function<Result<platform::DiskSpace>()>;

  // `probe` reads the free space of the temporary folder's file system; when it fails, only
  // `limit` holds until the next reading. The bodies of one client address hold at most
  // `client_limit` (0: limit / kClientShareDivisor).
  explicit SpoolBudget(uint64_t limit = kDefaultSpoolBudget,
                       SpaceProbe probe = platform::TempFolderSpace, uint64_t client_limit = 0);
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  // The share of the client address `key` (front/client_limits.h: ClientKey); every caller
  // with the same key gets the same one while any of them holds it.
  std::shared_ptr<SpoolClient> Client(const std::string& key);

  // Takes `bytes` more (also from `client`'s share when given), or fails taking nothing (an
  // error whose code is a SpoolRefusal, with the figures in its text) when they would pass the
  // share, the limit or leave less than kKeepFreePercent of the file system free.
  Result<> Reserve(uint64_t bytes, SpoolClient* client = nullptr);
  // Gives back bytes taken by Reserve with the same client.
  void Release(uint64_t bytes, SpoolClient* client = nullptr);

  uint64_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
  uint64_t Limit() const { return limit_; }
  uint64_t ClientLimit() const { return client_limit_; }

 private:
  Result<> ReserveShared(uint64_t bytes);

  const uint64_t limit_;
  const uint64_t client_limit_;
  const SpaceProbe probe_;
  std::mutex clients_mu_;
  // Guarded by clients_mu_. Entries whose share is gone are swept when the table has doubled.
  std::unordered_map<std::string, std::weak_ptr<SpoolClient>> clients_;
  size_t sweep_at_ = 64;  // Guarded by clients_mu_.
  std::atomic<uint64_t> in_use_{0};
  // Bytes the file system can still take above its kept-free share: the last reading less the
  // bytes reserved since, plus those released since. Below zero before the first reading.
  std::atomic<int64_t> room_{-1};
  std::atomic<uint64_t> since_reading_{0};  // bytes reserved since the last reading
};

}  // namespace msup::front

template <>
struct std::is_error_code_enum<msup::front::SpoolRefusal> : std::true_type {};
