#include "ports/ports.h"

#include <mutex>
#include <set>

#include "platform/port_probe.h"

namespace msup::portutil {
namespace {

// Both sets grow only; one lock guards both and is held for a whole search, so checking the
// set, probing and recording are one step.
std::mutex ports_lock;
std::set<int> handed_out_tcp_ports;  // Guarded by ports_lock.
std::set<int> handed_out_udp_ports;  // Guarded by ports_lock.

Result<int> searchRange(std::set<int>& handed_out, bool (*is_free)(int), const char* proto, int min,
                        int max) {
  std::lock_guard lock(ports_lock);
  for (int port = min; port < max; ++port) {
    if (handed_out.contains(port)) continue;
    if (is_free(port)) {
      handed_out.insert(port);
      return port;
    }
  }
  return Error::Format("portutil: no free {} ports in range: {}-{}", proto, min, max);
}

}  // namespace

Result<int> FreeTCPPort() { return platform::PickFreeLoopbackTcpPort(); }

Result<int> FreeTCPPortRange(int min, int max) {
  return searchRange(handed_out_tcp_ports, platform::CanListenTcp, "tcp", min, max);
}

Result<int> FreeUDPPortRange(int min, int max) {
  return searchRange(handed_out_udp_ports, platform::CanBindUdp, "udp", min, max);
}

}  // namespace msup::portutil
