#include "front/spool_budget.h"

#include <fmt/format.h>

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

SpoolBudget::SpoolBudget(uint64_t limit, SpaceProbe probe)
    : limit_(limit), probe_(std::move(probe)) {}

Result<> SpoolBudget::Reserve(uint64_t bytes) {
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

void SpoolBudget::Release(uint64_t bytes) {
  if (bytes == 0) return;
  in_use_.fetch_sub(bytes);
  room_.fetch_add(Signed(bytes));
}

}  // namespace msup::front
