#include "config/session_store.h"

#include <mutex>
#include <optional>

namespace msup::config {
namespace {

std::mutex prefix_mu;
std::string session_prefix;  // Guarded by prefix_mu.

std::optional<Configuration> active_configuration;
std::optional<sessions::CookieStore> active_session_store;

// ^[A-Za-z0-9_]*$
bool IsValidPrefix(std::string_view prefix) {
  for (char c : prefix) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

sessions::CookieStore createSessionStore(const HTTPConfig& http) {
  int64_t max_age = sessions::kDefaultMaxAge;
  if (http.SessionMaxAge) {
    // Whole seconds, the fraction cut off toward zero (1.5s -> 1, -1.5s -> -1, 3600ns -> 0).
    max_age = std::chrono::duration_cast<std::chrono::seconds>(*http.SessionMaxAge).count();
  }
  sessions::CookieStore store = sessions::NewCookieStore({http.SessionKey});
  store.Options.SameSite = sessions::SameSiteMode::kLax;
  store.Options.MaxAge = max_age;
  for (sessions::SecureCookie& codec : store.Codecs) codec.MaxAge(max_age);

  if (IsValidPrefix(http.SessionPrefix)) {
    std::lock_guard lock(prefix_mu);
    session_prefix = http.SessionPrefix;
  }
  return store;
}

std::string SessionPrefix() {
  std::lock_guard lock(prefix_mu);
  return session_prefix;
}

const Configuration* ActiveConfiguration() {
  return active_configuration ? &*active_configuration : nullptr;
}

const sessions::CookieStore* ActiveSessionStore() {
  return active_session_store ? &*active_session_store : nullptr;
}

void PublishActive(const Configuration& config, sessions::CookieStore store) {
  active_configuration = config;
  active_session_store = std::move(store);
}

}  // namespace msup::config
