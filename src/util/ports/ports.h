#pragma once
// Free port discovery. The range searches remember every port they hand out (separately for
// TCP and UDP) for the life of the process, so one supervisor never gives the same range port
// to two callers. All operations are safe for concurrent use.

#include "util/error.h"

namespace msup::portutil {

// A TCP port that the operating system picks as free on the loopback address. The port is not
// reserved or recorded: it is free at the moment of the call only.
Result<int> FreeTCPPort();

// The lowest TCP port p with min <= p < max that was not handed out before by this function and
// that can be listened on at 0.0.0.0. The port is recorded before it is returned. Fails with
// "portutil: no free tcp ports in range: MIN-MAX" when none qualifies (at once when min >= max).
Result<int> FreeTCPPortRange(int min, int max);

// The same for UDP, with its own record of handed-out ports and the text
// "portutil: no free udp ports in range: MIN-MAX".
Result<int> FreeUDPPortRange(int min, int max);

// The probes of the range searches: whether a TCP listener (without address reuse) or a UDP
// socket can be bound at 0.0.0.0:port right now. Any failure counts as "in use".
bool tcpPortIsFree(int port);
bool udpPortIsFree(int port);

}  // namespace msup::portutil
