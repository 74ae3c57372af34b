#pragma once
// What the stand-in knows about itself while it serves: fixed at start, except the server name,
// which is read from the store on every call.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "control.h"

namespace msup::standin {

inline constexpr std::string_view kVersion = "standin-1.0.0";

class Instance {
 public:
  Instance(ControlFile control, std::string server_id, uint16_t port, int64_t max_clients_override);

  const ControlFile& control() const { return control_; }
  const std::string& server_id() const { return server_id_; }
  uint16_t port() const { return port_; }
  int64_t max_clients_override() const { return max_clients_override_; }
  std::chrono::steady_clock::duration uptime() const {
    return std::chrono::steady_clock::now() - started_;
  }

  // `Name` of store.json/server_options.json, read now; "Stand-in <port>" when the file or the
  // member is missing or unreadable.
  std::string ServerName() const;
  // Whether the health check answers OK at this moment (control file health_ok and
  // health_ok_after_ms).
  bool HealthOk() const;
  // The event state now: event.json's while that file is there, else the control file's.
  EventState Event() const;

 private:
  ControlFile control_;
  std::string server_id_;
  uint16_t port_;
  int64_t max_clients_override_;
  std::chrono::steady_clock::time_point started_;
};

// MAX_CLIENTS_OVERRIDE from the environment as an integer; 0 when absent or not a number.
int64_t MaxClientsOverrideFromEnvironment();

}  // namespace msup::standin
