// Signed-cookie sessions as the front decodes them. The first byte chooses what the rest is:
//   0: a Cookie header: the request's cookie registry, the current-server session, its re-save;
//   1: the values JSON of a cookie signed here with the store's key, so that decoding gets past
//      the MAC;
//   2: "<timestamp>|<payload>" signed here as they are (a payload that is not base64url, a
//      timestamp that is not a number);
//   else: a raw cookie value for the codec.
// A value that decodes must encode again and decode to the same values.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sessions/cookie_store.h"

namespace {

using namespace msup;

constexpr std::string_view kKey = "fuzz-session-key-0123456789abcdef";
constexpr std::string_view kName = "current-server";
constexpr int64_t kNow = 1'800'000'000;

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "cookie_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : data) {
    bits = (bits << 8) | static_cast<uint8_t>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// The cookie value a codec with kKey writes for this timestamp text and payload text.
std::string Sign(std::string_view timestamp, std::string_view payload) {
  std::string text = std::string(kName) + "|" + std::string(timestamp) + "|" + std::string(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
           &mac_size) == nullptr) {
    Fail("HMAC", "failed");
  }
  std::string inner = std::string(timestamp) + "|" + std::string(payload) + "|";
  inner.append(reinterpret_cast<const char*>(mac), mac_size);
  return Base64Url(inner);
}

void CheckDecode(const sessions::SecureCookie& codec, std::string_view value) {
  auto values = codec.DecodeAt(kName, value, kNow);
  if (!values) return;
  auto encoded = codec.EncodeAt(kName, *values, kNow);
  if (!encoded) return;  // too long once written again
  auto again = codec.DecodeAt(kName, *encoded, kNow);
  if (!again) Fail("re-encoded cookie does not decode", again.error().message());
  if (*again != *values) Fail("re-encoded cookie decodes differently", value);
}

void CheckRegistry(const sessions::CookieStore& store, std::string_view header) {
  sessions::Registry registry({std::string(header)});
  (void)registry.CookieValue(kName);
  auto session = store.Get(registry, kName);
  if (!session || *session == nullptr) {
    Fail("no current-server session", session ? "" : session.error().message());
  }
  auto again = store.Get(registry, kName);
  if (!again || *again != *session) Fail("second lookup gave another session", header);
  (*session)->Values["server"] = int64_t{1};
  (void)store.Save(**session);
  // Arbitrary names: an invalid one is an error, never a crash.
  (void)store.Get(registry, header.substr(0, 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const sessions::CookieStore store = sessions::NewCookieStore({std::string(kKey)});
  const sessions::SecureCookie& codec = store.Codecs.front();
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0]) {
    case 0:
      CheckRegistry(store, rest);
      break;
    case 1:
      CheckDecode(codec, Sign(std::to_string(kNow - 60), Base64Url(rest)));
      break;
    case 2: {
      size_t bar = rest.find('|');
      std::string_view timestamp = rest.substr(0, bar);
      std::string_view payload = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
      CheckDecode(codec, Sign(timestamp, payload));
      break;
    }
    default:
      CheckDecode(codec, rest);
      break;
  }
  return 0;
}
