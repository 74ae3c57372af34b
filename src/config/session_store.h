#pragma once
// The session store built from the http section of config.yml.

#include <string>

#include "config/configuration.h"
#include "sessions/cookie_store.h"

namespace msup::config {

struct SessionStore {
  sessions::CookieStore cookies;
  std::string prefix;  // session_prefix when it matches ^[A-Za-z0-9_]*$, else empty
};

// Max age from session_max_age (absent: 30 days; else whole seconds, truncated), SameSite lax,
// one key: the session key; keeps session_prefix when it matches ^[A-Za-z0-9_]*$.
SessionStore createSessionStore(const HTTPConfig& http);

}  // namespace msup::config
