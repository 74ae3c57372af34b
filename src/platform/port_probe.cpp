// The parts of the port probes that are the same on every platform.

#include "platform/port_probe.h"

#include "platform/port_probe_bind.h"

namespace msup::platform {
namespace {

bool ValidPort(int port) { return port > 0 && port <= 65535; }

}  // namespace

bool CanListenTcp(int port) {
  return ValidPort(port) && detail::CanBindAnyAddress(detail::Protocol::kTcp, port);
}

bool CanBindUdp(int port) {
  return ValidPort(port) && detail::CanBindAnyAddress(detail::Protocol::kUdp, port);
}

}  // namespace msup::platform
