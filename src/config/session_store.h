#pragma once
// The session store built from the http section of config.yml.

#include <string>

#include "config/configuration.h"
#include "sessions/cookie_store.h"

namespace msup::config {

// Max age from session_max_age (absent: 30 days; else whole seconds, truncated), SameSite lax,
// one key: the session key; keeps session_prefix when it matches ^[A-Za-z0-9_]*$.
sessions::CookieStore createSessionStore(const HTTPConfig& http);

// The prefix last accepted by createSessionStore (empty at start).
std::string SessionPrefix();

// The values ReadConfig published (activeConfiguration, activeSessionStore); null before the
// first successful ReadConfig. Written once at start, before any other task exists, and only
// read afterwards.
const Configuration* ActiveConfiguration();
const sessions::CookieStore* ActiveSessionStore();

// Publishes both values; used by ReadConfig.
void PublishActive(const Configuration& config, sessions::CookieStore store);

}  // namespace msup::config
