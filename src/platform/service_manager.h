#pragma once
// Reports the supervisor's state to the service manager that started it: systemd's Type=notify
// protocol, one datagram per state to the socket that NOTIFY_SOCKET names. Without a service
// manager (no NOTIFY_SOCKET; always on Windows, whose service control manager is reached
// otherwise) it does nothing.

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace msup::platform {

class ServiceManager {
 public:
  // No service manager.
  ServiceManager() = default;
  // The socket at `address`: a path, or "@name" for a name in the abstract namespace.
  explicit ServiceManager(std::string address) : address_(std::move(address)) {}

  // The service manager named by NOTIFY_SOCKET, which is then removed from the environment so
  // that no instance takes the messages for its own to send. Call before other threads start.
  static ServiceManager FromEnvironment();

  // True when started by a service manager that takes state messages.
  bool Present() const { return !address_.empty(); }

  // Sends one state message ("READY=1", "STOPPING=1") without waiting; does nothing without a
  // service manager. Fails when the socket cannot be reached or takes nothing more right now.
  Result<> Notify(std::string_view state) const;

 private:
  std::string address_;
};

}  // namespace msup::platform
