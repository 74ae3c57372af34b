#pragma once
// servers.yml: how many instances to run and their client-limit overrides.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace msup::config {

// Who may read the front's status paths (YAML key status).
struct StatusSettings {
  // YAML key allow: networks ("10.0.0.0/8") that replace the loopback default; absent: loopback.
  std::optional<std::vector<std::string>> Allow;
  std::string Token;  // YAML key token: a bearer token that admits any client; empty: none
};

// servers.yml's optional `restart` section. Without it an instance that ends with an error is
// restarted at once every time, and a failed restart ends its supervision.
struct RestartSection {
  bool Backoff = false;                                          // YAML key backoff
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(60);  // YAML key max_delay
};

// One entry of servers.yml's optional `notify` list: a webhook and the events it receives.
struct WebhookEntry {
  std::string URL;                  // YAML key url
  std::vector<std::string> Events;  // YAML key events; absent or empty: every event
};

// servers.yml's optional `log` section: the supervisor's log file and its instances' output.
struct LogSection {
  // YAML key file: the log file, relative to the working folder; absent: none, or
  // "multiserver.log" when running as a Windows service; empty: none.
  std::optional<std::string> File;
  uint64_t MaxSize = uint64_t{10} << 20;  // YAML key max_size: bytes, or "10MiB", "500KB"...
  int Keep = 5;                           // YAML key keep: rotated files kept
  bool Instances = false;                 // YAML key instances: capture each instance's output
};

// The record of servers.yml (named `config` in the file's documentation). Keys it does not know
// are ignored, so a file written for a newer build still works.
struct ServersFile {
  int64_t Servers = 0;                      // YAML key servers
  std::vector<int64_t> MaxClientsOverride;  // YAML key max_clients_override
  StatusSettings Status;                    // YAML key status
  RestartSection Restart;                   // YAML key restart
  std::vector<WebhookEntry> Notify;         // YAML key notify
  LogSection Log;                           // YAML key log
};

// A size in bytes from servers.yml's text: digits, optionally followed by B, KB, MB, GB (powers
// of 1000) or KiB, MiB, GiB (powers of 1024), with or without a blank between.
Result<uint64_t> ParseByteSize(std::string_view text);

// Reads the first YAML document of `path` leniently. An open failure, a decoding failure, an
// empty file or a document that is null are errors.
Result<ServersFile> readConfig(const std::filesystem::path& path);

}  // namespace msup::config
