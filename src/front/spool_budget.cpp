#include "front/spool_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "util/log.h"

namespace msup::front {
namespace {

class SpoolCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "spool"; }
  std::string message(int value) const override {
    switch (static_cast<SpoolRefusal>(value)) {
      case SpoolRefusal::kBudget:
        return "temporary-file budget reached";
      case SpoolRefusal::kDiskFull:
        return "temporary folder nearly full";
      case SpoolRefusal::kClientShare:
        return "the client address's share of the temporary-file budget reached";
    }
    return "spool refusal";
  }
};

const SpoolCategory kSpoolCategory;

int64_t Signed(uint64_t bytes) {
  return static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max()));
}

}  // namespace

std::error_code make_error_code(SpoolRefusal refusal) {
  return {static_cast<int>(refusal), kSpoolCategory};
}

bool IsSpoolRefusal(const Error& error) { return error.code().category() == kSpoolCategory; }

SpoolBudget::SpoolBudget(uint64_t limit, SpaceProbe probe, uint64_t client_limit)
    : limit_(limit),
      client_limit_(client_limit != 0 ? client_limit : limit / kClientShareDivisor),
      probe_(std::move(probe)) {}

std::shared_ptr<SpoolClient> SpoolBudget::Client(const std::string& key) {
  std::lock_guard lock(clients_mu_);
  auto& entry = clients_[key];
  if (auto held = entry.lock()) return held;
  auto made = std::make_shared<SpoolClient>();
  entry = made;
  if (clients_.size() >= sweep_at_) {
    std::erase_if(clients_, [](const auto& item) { return item.second.expired(); });
    sweep_at_ = std::max<size_t>(64, clients_.size() * 2);
  }
  return made;
}

Result<> SpoolBudget::Reserve(uint64_t bytes, SpoolClient* client) {
  if (client == nullptr) return ReserveShared(bytes);
  uint64_t held = client->in_use_.fetch_add(bytes) + bytes;
  if (held > client_limit_ || held < bytes) {
    client->in_use_.fetch_sub(bytes);
    return Error::FromCode(SpoolRefusal::kClientShare,
                           fmt::format("keep {} more bytes in temporary files for one client "
                                       "address ({} in use by it, its share {})",
                                       bytes, held - bytes, client_limit_));
  }
  auto taken = ReserveShared(bytes);
  if (!taken) client->in_use_.fetch_sub(bytes);
  return taken;
}

Result<> SpoolBudget::ReserveShared(uint64_t bytes) {
  uint64_t used = in_use_.fetch_add(bytes) + bytes;
  if (used > limit_ || used < bytes) {
    in_use_.fetch_sub(bytes);
    return Error::FromCode(SpoolRefusal::kBudget,
                           fmt::format("keep {} more bytes in temporary files ({} in use, "
                                       "budget {})",
                                       bytes, used - bytes, limit_));
  }
  int64_t room = room_.fetch_sub(Signed(bytes)) - Signed(bytes);
  bool due = since_reading_.fetch_add(bytes) + bytes >= kSpaceRereadBytes;
  if (room < 0 || due) {
    // The file system's figures change with every other writer on the machine, so they are
    // read again now and then; two loops may read at once, which is harmless.
    since_reading_.store(0);
    if (auto space = probe_()) {
      // The bytes asked for are not written yet: the reading does not hold them.
      room =
          Signed(space->available) - Signed(space->total / 100 * kKeepFreePercent) - Signed(bytes);
      room_.store(room);
      if (room < 0) {
        in_use_.fetch_sub(bytes);
        room_.fetch_add(Signed(bytes));
        return Error::FromCode(
            SpoolRefusal::kDiskFull,
            fmt::format("keep {} more bytes in temporary files ({} of {} bytes free, {}% kept "
                        "free)",
                        bytes, space->available, space->total, kKeepFreePercent));
      }
    } else {
      log::Warning("http: could not read the free space of the temporary folder",
                   {{"error", space.error().message()}});
      room_.store(std::numeric_limits<int64_t>::max() / 2);
    }
  }
  return Ok();
}

void SpoolBudget::Release(uint64_t bytes, SpoolClient* client) {
  if (bytes == 0) return;
  if (client != nullptr) client->in_use_.fetch_sub(bytes);
  in_use_.fetch_sub(bytes);
  room_.fetch_add(Signed(bytes));
}

}  // namespace msup::front
