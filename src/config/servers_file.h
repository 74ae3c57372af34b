#pragma once
// servers.yml: how many instances to run and their client-limit overrides.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace msup::config {

// Who may read the front's status paths (YAML key status).
struct StatusSettings {
  // YAML key allow: networks ("10.0.0.0/8") that replace the loopback default; absent: loopback.
  std::optional<std::vector<std::string>> Allow;
  std::string Token;  // YAML key token: a bearer token that admits any client; empty: none
};

// The record of servers.yml (named `config` in the file's documentation).
struct ServersFile {
  int64_t Servers = 0;                      // YAML key servers
  std::vector<int64_t> MaxClientsOverride;  // YAML key max_clients_override
  StatusSettings Status;                    // YAML key status
};

// Reads the first YAML document of `path` leniently. An open failure, a decoding failure, an
// empty file or a document that is null are errors.
Result<ServersFile> readConfig(const std::filesystem::path& path);

}  // namespace msup::config
