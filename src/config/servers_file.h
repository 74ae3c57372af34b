#pragma once
// servers.yml: how many instances to run and their client-limit overrides.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/error.h"

namespace msup::config {

// The record of servers.yml (named `config` in the file's documentation).
struct ServersFile {
  int64_t Servers = 0;                      // YAML key servers
  std::vector<int64_t> MaxClientsOverride;  // YAML key max_clients_override
};

// Reads the first YAML document of `path` leniently. An open failure, a decoding failure, an
// empty file or a document that is null are errors.
Result<ServersFile> readConfig(const std::filesystem::path& path);

}  // namespace msup::config
