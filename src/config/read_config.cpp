// ReadConfig: the supervisor's own config.yml, with the session-key repair and its defaults.

#include <openssl/rand.h>

#include <array>

#include "config/configuration.h"
#include "platform/file.h"
#include "util/log.h"

namespace msup::config {
namespace {

// The session key that the shipped config.yml carries; it must never sign real cookies.
constexpr std::string_view kPlaceholderSessionKey = "YQPARI_RR_MP_UFTSMJWGV";
constexpr size_t kSessionKeyBytes = 32;
constexpr platform::FileMode kRepairedFileMode = 0644;

Result<std::string> NewSessionKey() {
  std::array<unsigned char, kSessionKeyBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error::Format("could not draw random bytes for a new session key");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0F];
  }
  return key;
}

}  // namespace

Result<Configuration> ReadConfig(const std::filesystem::path& path) {
  auto raw = platform::ReadFile(path);
  if (!raw) return raw.error();
  auto parsed = ParseConfiguration(*raw);
  if (!parsed) return parsed.error();
  Configuration config = *std::move(parsed);

  if (config.HTTP.SessionKey == kPlaceholderSessionKey) {
    log::Error(
        "HTTP Session Key (http.session_key) entry in config.yml is misconfigured and insecure.");
    log::Error("Racedesk will automatically generate a new session key to replace this.");
    auto key = NewSessionKey();
    if (!key) return key.error();
    config.HTTP.SessionKey = *key;
    // Only the first occurrence of the raw bytes is replaced, so comments and layout stay, even
    // when that occurrence is not the session_key value itself.
    std::string repaired = *std::move(raw);
    size_t at = repaired.find(kPlaceholderSessionKey);
    if (at != std::string::npos) repaired.replace(at, kPlaceholderSessionKey.size(), *key);
    if (auto written = platform::WriteFile(path, repaired, kRepairedFileMode); !written) {
      return written.error();
    }
  }

  if (!config.Accounts.AdminPasswordOverride.empty()) {
    log::Warning(
        "WARNING! Admin Password Override is set. Please only have this set if you are "
        "resetting your admin account password!");
  }
  if (config.Steam.ExecutablePath.empty()) config.Steam.ExecutablePath = "acServer.exe";
  return config;
}

}  // namespace msup::config
