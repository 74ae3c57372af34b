#pragma once
// The one step of the port probes that each system does its own way (port_probe_posix.cpp,
// port_probe_win.cpp); port_probe.cpp builds the probes on it.

namespace msup::platform::detail {

enum class Protocol { kTcp, kUdp };

// Whether a fresh socket binds at 0.0.0.0:port and, for TCP, listens: with the address options
// that CanListenTcp and CanBindUdp describe. `port` is 1..65535.
bool CanBindAnyAddress(Protocol protocol, int port);

}  // namespace msup::platform::detail
