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

Result<int> PortAllocator::PickFreeTCPPort() {
  for (int attempt = 0; attempt < kPickAttempts; ++attempt) {
    auto port = platform::PickFreeLoopbackTcpPort();
    if (!port) return port.error();
    std::lock_guard lock(mu_);
    if (handed_out_tcp_.insert(*port).second) return *port;
  }
  return Error::Format(
      "portutil: no free tcp port: the system offered only ports handed out "
      "already");
}

void PortAllocator::ReserveTCP(int port) {
  if (port <= 0 || port > 65535) return;
  std::lock_guard lock(mu_);
  handed_out_tcp_.insert(port);
}

void PortAllocator::ReserveUDP(int port) {
  if (port <= 0 || port > 65535) return;
  std::lock_guard lock(mu_);
  handed_out_udp_.insert(port);
}

Result<int> PortAllocator::FreeTCPPortRange(int min, int max) {
  return searchRange(handed_out_tcp_, platform::CanListenTcp, "tcp", min, max);
}

Result<int> PortAllocator::FreeUDPPortRange(int min, int max) {
  return searchRange(handed_out_udp_, platform::CanBindUdp, "udp", min, max);
}

}  // namespace msup::portutil
