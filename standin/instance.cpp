#include "instance.h"

#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace msup::standin {

Instance::Instance(ControlFile control, std::string server_id, uint16_t port,
                   int64_t max_clients_override)
    : control_(std::move(control)),
      server_id_(std::move(server_id)),
      port_(port),
      max_clients_override_(max_clients_override),
      started_(std::chrono::steady_clock::now()) {}

EventState Instance::Event() const { return ReadEventFile("event.json").value_or(control_.event); }

std::string Instance::ServerName() const {
  std::string fallback = "Stand-in " + std::to_string(port_);
  std::ifstream in("store.json/server_options.json", std::ios::binary);
  if (!in) return fallback;
  nlohmann::json root;
  try {
    // The stream form reads the first JSON value and ignores what follows, as the store does.
    in >> root;
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
  if (!root.is_object()) return fallback;
  // Store records match member names without regard to letter case.
  for (const auto& [key, value] : root.items()) {
    if (key.size() == 4 && strncasecmp(key.c_str(), "name", 4) == 0 && value.is_string()) {
      return value.get<std::string>();
    }
  }
  return fallback;
}

bool Instance::HealthOk() const {
  if (!control_.health_ok) return false;
  return uptime() >= std::chrono::milliseconds(control_.health_ok_after_ms);
}

int64_t MaxClientsOverrideFromEnvironment() {
  const char* text = std::getenv("MAX_CLIENTS_OVERRIDE");
  if (text == nullptr) return 0;
  int64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

}  // namespace msup::standin
