// The configuration readers: config.yml text, servers.yml (read from a file, so each input is
// written to a temporary file first) and duration texts. A configuration that parses must encode
// to text that parses back to the same configuration, and a duration must survive its format.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "config/configuration.h"
#include "config/duration.h"
#include "config/servers_file.h"

namespace {

using namespace msup::config;

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "config_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void CheckConfiguration(std::string_view text) {
  auto config = ParseConfiguration(text);
  if (!config) return;
  std::string encoded = EncodeConfiguration(*config);
  auto again = ParseConfiguration(encoded);
  if (!again) Fail("encoded configuration does not parse", again.error().message());
  if (!(*again == *config)) Fail("encoded configuration parses differently", encoded);
  if (EncodeConfiguration(*again) != encoded) Fail("encoding is not stable", encoded);
}

// The servers.yml stand-in of this process, removed when the process exits.
struct TempFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("config_fuzz_" + std::to_string(getpid()) + ".yml");
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

void CheckServersFile(std::string_view text) {
  static const TempFile file;
  {
    std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) Fail("cannot write", file.path.string());
  }
  (void)readConfig(file.path);
}

void CheckDuration(std::string_view text) {
  auto duration = ParseDuration(text);
  if (!duration) return;
  std::string formatted = FormatDuration(*duration);
  auto again = ParseDuration(formatted);
  if (!again) Fail("formatted duration does not parse", formatted);
  if (*again != *duration) Fail("formatted duration parses differently", formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckConfiguration(text);
  CheckServersFile(text);
  if (size <= 64) CheckDuration(text);
  return 0;
}
