/*
 * Builds a cookie store from the http settings, giving its options and its codecs the same max
 * age, and pairs it with a checked prefix.
 */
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
  // An explicit zero counts as set and replaces the default.
  if (http.SessionMaxAge) {
    // Whole seconds, the fraction cut off toward zero (1.5s -> 1, -1.5s -> -1, 3600ns -> 0).
    max_age = std::chrono::duration_cast<std::chrono::seconds>(*http.SessionMaxAge).count();
  }
  sessions::CookieStore store = sessions::NewCookieStore({http.SessionKey});
  store.Options.SameSite = sessions::SameSiteMode::kLax;
  store.Options.MaxAge = max_age;
  for (sessions::SecureCookie& codec : store.Codecs) codec.MaxAge(max_age);

  // A prefix with one bad character is dropped whole, not trimmed: "my-app" becomes empty, and no
  // error is reported.
  return {std::move(store), IsValidPrefix(http.SessionPrefix) ? http.SessionPrefix : ""};
}

}  // namespace msup::config
