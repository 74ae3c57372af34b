#pragma once
// Free port discovery. A PortAllocator remembers every range port it hands out (separately for
// TCP and UDP) for its whole life, so one supervisor, owning one allocator, never gives the same
// range port to two callers. The probes themselves are platform::CanListenTcp and
// platform::CanBindUdp.

#include <cstdint>
#include <mutex>
#include <set>

#include "util/error.h"

namespace msup::portutil {

// The game server's ports of one instance, as its store holds them (0: not known).
struct GamePorts {
  int64_t udp = 0;
  int64_t tcp = 0;
  int64_t http = 0;
};

// A TCP port that the operating system picks as free on the loopback address. The port is not
// reserved or recorded: it is free at the moment of the call only.
Result<int> FreeTCPPort();

// Safe for concurrent use.
class PortAllocator {
 public:
  // How often PickFreeTCPPort asks the system before it gives up.
  static constexpr int kPickAttempts = 64;

  // A TCP port that the operating system picks as free on the loopback address (FreeTCPPort)
  // and that this allocator has not handed out or been told of before; recorded before it is
  // returned, in the same record as the range ports. The system may pick a port twice; such a
  // pick is asked again, up to kPickAttempts times ("portutil: no free tcp port: the system
  // offered only ports handed out already").
  Result<int> PickFreeTCPPort();

  // Records ports that are taken already (the game ports an instance's store holds from an
  // earlier start), so that none of them is handed out. Ports outside 1..65535 are ignored.
  void ReserveTCP(int port);
  void ReserveUDP(int port);

  // The lowest TCP port p with min <= p < max that this allocator has not handed out before and
  // that a listener can bind at 0.0.0.0 (platform::CanListenTcp). The port is recorded before it
  // is returned. Fails with "portutil: no free tcp ports in range: MIN-MAX" when none qualifies
  // (at once when min >= max).
  Result<int> FreeTCPPortRange(int min, int max);

  // The same for UDP (platform::CanBindUdp), with its own record of handed-out ports and the
  // text "portutil: no free udp ports in range: MIN-MAX".
  Result<int> FreeUDPPortRange(int min, int max);

 private:
  Result<int> searchRange(std::set<int>& handed_out, bool (*is_free)(int), const char* proto,
                          int min, int max);

  // Both sets grow only; the lock is held for a whole search, so checking the set, probing and
  // recording are one step. The TCP set holds every TCP port handed out or reserved: range
  // ports and picked ones alike.
  std::mutex mu_;
  std::set<int> handed_out_tcp_;  // Guarded by mu_.
  std::set<int> handed_out_udp_;  // Guarded by mu_.
};

}  // namespace msup::portutil
