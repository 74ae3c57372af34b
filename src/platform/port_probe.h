#pragma once
// Probes for free network ports: whether a port can be bound right now, and a TCP port that the
// system picks. Nothing is kept open or reserved; the answer holds at the moment of the call.

#include "util/error.h"

namespace msup::platform {

// Whether a TCP listener can be bound at 0.0.0.0:port and listen right now. The probe binds as
// a standard listener does: on POSIX with SO_REUSEADDR, so a port that only connections lingering
// in TIME_WAIT still hold counts as free; on Windows with exclusive address use, so a port that
// any socket holds counts as taken. Any failure ("in use", "access denied", no port 1..65535)
// counts as not free.
bool CanListenTcp(int port);

// On Windows the port is also probed at [::] (dual-stack), so that a holder bound to IPv6 alone
// counts as well.

// Whether a UDP socket can be bound at 0.0.0.0:port right now, without address reuse (which
// would let it share a bound port). Any failure counts as not free.
bool CanBindUdp(int port);

// A TCP port that the system picks as free on 127.0.0.1 (the loopback address that "localhost"
// names). Errors: "listen tcp 127.0.0.1:0: <reason>", "getsockname: <reason>".
Result<int> PickFreeLoopbackTcpPort();

}  // namespace msup::platform
