#pragma once
// Browser sessions kept entirely in signed cookies (HMAC-SHA-256, not encrypted).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace msup::sessions {

enum class SameSiteMode { kNotSet, kLax, kStrict, kNone };

struct Options {
  std::string Path;
  std::string Domain;
  int64_t MaxAge = 0;  // > 0 seconds; 0 browser session; < 0 delete now
  bool Secure = false;
  bool HttpOnly = false;
  SameSiteMode SameSite = SameSiteMode::kNotSet;
};

using Value = std::variant<int64_t, std::string, bool, double>;

class CookieStore;

struct Session {
  std::string ID;
  std::map<std::string, Value> Values;
  sessions::Options Options;
  bool IsNew = true;
  const CookieStore* store = nullptr;
  std::string name;
  // Why the request's cookie of this name gave the session no values (a bad signature, an
  // expired timestamp, no codecs...); empty when it decoded or when there was no such cookie.
  std::optional<Error> load_error;
};

// The sessions looked up during one request, by name; built from the request's Cookie headers.
class Registry {
 public:
  // `cookie_headers`: every Cookie header value of the request, in order.
  explicit Registry(std::vector<std::string> cookie_headers);
  // The value of the first cookie called `name`, if any.
  std::optional<std::string> CookieValue(std::string_view name) const;

 private:
  friend class CookieStore;
  std::vector<std::string> cookie_headers_;
  std::map<std::string, std::unique_ptr<Session>, std::less<>> sessions_;
};

// The default cookie lifetime and codec max age: 30 days in seconds.
constexpr int64_t kDefaultMaxAge = 2592000;
// The longest encoded cookie value a codec writes or accepts, in bytes.
constexpr size_t kMaxEncodedLength = 4096;

// One signed-cookie codec (an authentication key and an optional, unused encryption key).
// The encoded text is base64url of "<unix seconds>|<base64url of the values as JSON>|<MAC>",
// the MAC being HMAC-SHA-256 under the key over "<name>|<unix seconds>|<base64url values>".
// Values are signed, not encrypted; any key is used as it is, the empty key included (a cookie
// only names what the browser chose, so an empty key lets nothing that matters be forged).
// Errors: "securecookie: the value is too long", "securecookie: the value is not valid" (bad MAC or
// malformed), "securecookie: expired timestamp". Safe for concurrent use once configured.
class SecureCookie {
 public:
  explicit SecureCookie(std::string hash_key);
  void MaxAge(int64_t seconds);  // 0 disables the age check
  int64_t max_age() const { return max_age_; }
  Result<std::string> Encode(std::string_view name,
                             const std::map<std::string, Value>& values) const;
  Result<std::map<std::string, Value>> Decode(std::string_view name, std::string_view value) const;

  // As above with the current time given in Unix seconds.
  Result<std::string> EncodeAt(std::string_view name, const std::map<std::string, Value>& values,
                               int64_t now) const;
  Result<std::map<std::string, Value>> DecodeAt(std::string_view name, std::string_view value,
                                                int64_t now) const;

 private:
  std::string hash_key_;
  int64_t max_age_ = kDefaultMaxAge;
};

class CookieStore {
 public:
  std::vector<SecureCookie> Codecs;
  sessions::Options Options;

  // Returns the request's session of that name, creating it through New on the first lookup;
  // later lookups give the same session, its load_error included. The pointer stays valid as
  // long as the registry. The one error is New's.
  Result<Session*> Get(Registry& registry, std::string_view name) const;
  // A fresh session, filled from the request's cookie of that name when one decodes; when the
  // cookie does not decode the session is still made, empty, with the reason in load_error.
  // The one error is an invalid name: "sessions: invalid character in cookie name: <name>".
  Result<std::unique_ptr<Session>> New(const Registry& registry, std::string_view name) const;
  // The Set-Cookie header value for the session, or the error: an invalid session name, or the
  // encoding error of the first codec.
  Result<std::string> Save(const Session& session) const;
};

// One codec per pair of keys (the second of a pair is optional); options Path "/", MaxAge
// 2592000; every codec's max age 2592000.
CookieStore NewCookieStore(const std::vector<std::string>& keys);

// The Set-Cookie header value for a cookie with these attributes; Expires follows MaxAge.
std::string NewCookie(std::string_view name, std::string_view value, const Options& options,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace msup::sessions
