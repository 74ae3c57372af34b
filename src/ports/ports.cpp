#include "ports/ports.h"

#include "platform/port_probe.h"

namespace msup::portutil {

Result<int> PortAllocator::searchRange(std::set<int>& handed_out, bool (*is_free)(int),
                                       const char* proto, int min, int max) {
  std::lock_guard lock(mu_);
  for (int port = min; port < max; ++port) {
    if (handed_out.contains(port)) continue;
    if (is_free(port)) {
      handed_out.insert(port);
      return port;
    }
  }
  return Error::Format("portutil: no free {} ports in range: {}-{}", proto, min, max);
}

Result<int> FreeTCPPort() { return platform::PickFreeLoopbackTcpPort(); }

Result<int> PortAllocator::FreeTCPPortRange(int min, int max) {
  return searchRange(handed_out_tcp_, platform::CanListenTcp, "tcp", min, max);
}

Result<int> PortAllocator::FreeUDPPortRange(int min, int max) {
  return searchRange(handed_out_udp_, platform::CanBindUdp, "udp", min, max);
}

}  // namespace msup::portutil
