#include "core/supervision_event.h"

namespace msup::core {

const char* EventName(SupervisionEventKind kind) {
  switch (kind) {
    case SupervisionEventKind::kCrashed:
      return "crashed";
    case SupervisionEventKind::kCrashLoop:
      return "crash_loop";
    case SupervisionEventKind::kRecovered:
      return "recovered";
    case SupervisionEventKind::kStartFailed:
      return "start_failed";
    case SupervisionEventKind::kUnhealthy:
      return "unhealthy";
    case SupervisionEventKind::kHung:
      return "hung";
    case SupervisionEventKind::kScheduledRestart:
      return "scheduled_restart";
    case SupervisionEventKind::kUpdated:
      return "updated";
    case SupervisionEventKind::kUpdateFailed:
      return "update_failed";
  }
  return "unknown";
}

}  // namespace msup::core
