#include "config/session_store.h"

namespace msup::config {
namespace {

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

SessionStore createSessionStore(const HTTPConfig& http) {
  int64_t max_age = sessions::kDefaultMaxAge;
  if (http.SessionMaxAge) {
    // The duration in seconds as a double, cut off toward zero (1.5s -> 1, -1.5s -> -1,
    // 3600ns -> 0). The double is the whole seconds plus the fraction, so that a fraction just
    // under one rounds up where a double cannot hold it (16777216.999999999s -> 16777217).
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(*http.SessionMaxAge);
    auto fraction = *http.SessionMaxAge - whole;
    double seconds =
        static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
    max_age = static_cast<int64_t>(seconds);
  }
  sessions::CookieStore store = sessions::NewCookieStore({http.SessionKey});
  store.Options.SameSite = sessions::SameSiteMode::kLax;
  store.Options.MaxAge = max_age;
  for (sessions::SecureCookie& codec : store.Codecs) codec.MaxAge(max_age);

  return {std::move(store), IsValidPrefix(http.SessionPrefix) ? http.SessionPrefix : ""};
}

}  // namespace msup::config
