#include "core/control.h"

namespace msup::core {

std::string_view ActionName(InstanceAction action) {
  switch (action) {
    case InstanceAction::kRestart:
      return "restart";
    case InstanceAction::kStop:
      return "stop";
    case InstanceAction::kStart:
      return "start";
  }
  return "unknown";
}

}  // namespace msup::core
