#pragma once
// Free port discovery. The range searches remember every port they hand out (separately for
// TCP and UDP) for the life of the process, so one supervisor never gives the same range port
// to two callers. All operations are safe for concurrent use. The probes themselves are
// platform::CanListenTcp and platform::CanBindUdp.

#include "util/error.h"

namespace msup::portutil {

// A TCP port that the operating system picks as free on the loopback address. The port is not
// reserved or recorded: it is free at the moment of the call only.
Result<int> FreeTCPPort();

// The lowest TCP port p with min <= p < max that was not handed out before by this function and
// that a listener can bind at 0.0.0.0 (platform::CanListenTcp). The port is recorded before it
// is returned. Fails with "portutil: no free tcp ports in range: MIN-MAX" when none qualifies (at
// once when min >= max).
Result<int> FreeTCPPortRange(int min, int max);

// The same for UDP (platform::CanBindUdp), with its own record of handed-out ports and the text
// "portutil: no free udp ports in range: MIN-MAX".
Result<int> FreeUDPPortRange(int min, int max);

}  // namespace msup::portutil
