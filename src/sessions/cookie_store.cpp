/*
 * Keeps session values in signed cookies that the client holds. Saving turns the values into JSON,
 * encodes that as base64url, adds a timestamp and an HMAC, and encodes the whole again; loading
 * undoes this and checks the MAC before it reads the timestamp or the payload. The payload is
 * signed, not encrypted, so only values that the client may read belong in it. A CookieStore tries
 * its codecs in order, and a Registry holds the received cookie headers and the sessions already
 * opened from them.
 */
#include "sessions/cookie_store.h"

#include <fmt/chrono.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/text.h"

namespace msup::sessions {
namespace {

constexpr size_t kMacSize = 32;  // SHA-256

// Decoding gives this one text for bad base64url, missing separators, a wrong MAC and unreadable
// contents, so the message does not tell which check failed.
Error NotValid() { return Error::Format("securecookie: the value is not valid"); }
Error TooLong() { return Error::Format("securecookie: the value is too long"); }
Error Expired() { return Error::Format("securecookie: expired timestamp"); }
Error NoCodecs() { return Error::Format("securecookie: no codecs provided"); }
Error InvalidName(std::string_view name) {
  return Error::Format("sessions: invalid character in cookie name: {}", name);
}

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded base64url.
std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  // An upper bound that rounds up to whole groups of four: 4 bytes reserve 8 characters and use 6.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for input shorter than two
  // bytes.
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, thus "TWFu". The casts to uint8_t keep bytes from 0x80 up from being sign-extended
    // into the neighbouring bits.
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
    out += kBase64Url[(n >> 6) & 63];
    out += kBase64Url[n & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte becomes two characters and two become three; the unused low bits are zero,
  // which the decoder insists on.
  if (rest == 1) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
    out += kBase64Url[(n >> 6) & 63];
  }
  return out;
}

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict unpadded base64url: any other byte, or an impossible length, fails.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // Whole bytes leave a remainder of 0, 2 or 3 characters. A single extra one would carry 6 bits,
  // too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64UrlValue(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are not cleared; they drift up and fall off the top, which is well
    // defined for an unsigned type. Only the lowest `bits` bits are still unread, and after each
    // round there are 6, 4, 2 or 0 of them.
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that every value has exactly one encoding.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  // For example, "QQ" gets here as "A" with four zero bits left over, while "QR" leaves 0001 and
  // is refused.
  return out;
}

// HMAC-SHA-256 of `data` under `key`; the empty key is a valid HMAC key.
std::optional<std::array<unsigned char, kMacSize>> Mac(std::string_view key,
                                                       std::string_view data) {
  std::array<unsigned char, kMacSize> out{};
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                out.size(), &length) == nullptr ||
      length != kMacSize) {
    // Callers must treat a missing MAC as a failure: encoding returns an error and decoding
    // rejects the cookie.
    return std::nullopt;
  }
  return out;
}

// Builds the bytes that the MAC covers, for encoding and decoding alike, since any difference
// between the two would make the MACs disagree. The cookie's name is included, so a value signed
// for one cookie does not pass under another name. Name "s", timestamp "100" and payload "e30"
// give "s|100|e30".
std::string SignedText(std::string_view name, std::string_view timestamp,
                       std::string_view payload) {
  std::string text;
  text.reserve(name.size() + timestamp.size() + payload.size() + 2);
  text.append(name).append("|").append(timestamp).append("|").append(payload);
  return text;
}

std::optional<int64_t> ParseTimestamp(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, so the sum cannot overflow. After 922337203685477580 a digit 7
    // still fits and gives the largest int64_t, while for a digit 8 the bound drops to
    // 922337203685477579 and the text is refused.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// HTTP token characters (RFC 7230), the only ones allowed in a cookie name.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Bytes from 0x80 up are refused whether char is signed or not: as negative numbers they fail the
// first comparison, as positive ones the second.
bool IsValidCookieValueByte(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Path and Domain attribute values lose the bytes that would end or break the attribute.
std::string AttributeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c >= 0x20 && c < 0x7f && c != ';') out += c;
  }
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"; nothing when the time cannot be broken down.
std::optional<std::string> HttpDate(int64_t unix_seconds) {
  // Fixed English names keep the date independent of the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  try {
    tm = fmt::gmtime(static_cast<std::time_t>(unix_seconds));
  } catch (const fmt::format_error&) {
    return std::nullopt;
  }
  // tm_year counts from 1900, and tm_mon from 0, so it indexes the table directly.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> ValuesToJson(const std::map<std::string, Value>& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    // JSON has no NaN or infinity. The library would write null instead, which ValuesFromJson
    // refuses, so the cookie could be saved but not read back.
    if (const double* d = std::get_if<double>(&value); d != nullptr && !std::isfinite(*d)) {
      return Error::Format("securecookie: cannot encode the non-finite number of \"{}\"", key);
    }
    std::visit([&object, &name = key](const auto& v) { object[name] = v; }, value);
  }
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return Error::Format("securecookie: a value is not valid UTF-8 text");
  }
}

std::optional<std::map<std::string, Value>> ValuesFromJson(std::string_view text) {
  // Without exceptions a syntax error gives a discarded value, which is not an object either, so
  // one test covers malformed text and JSON of another kind.
  nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  std::map<std::string, Value> values;
  for (const auto& [key, item] : object.items()) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
    // kinds. So -5 takes this branch and 5 the next, where numbers beyond int64_t are refused
    // rather than wrapped.
    if (item.is_number_integer() && !item.is_number_unsigned()) {
      values[key] = item.get<int64_t>();
    } else if (item.is_number_unsigned()) {
      uint64_t u = item.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      values[key] = static_cast<int64_t>(u);
    } else if (item.is_number_float()) {
      // A double with a whole value keeps its type on the way through: 2.0 is written as "2.0" and
      // parsed as a float again.
      values[key] = item.get<double>();
    } else if (item.is_string()) {
      values[key] = item.get<std::string>();
    } else if (item.is_boolean()) {
      values[key] = item.get<bool>();
    } else {
      return std::nullopt;
    }
  }
  return values;
}

}  // namespace

// ---- SecureCookie ----

SecureCookie::SecureCookie(std::string hash_key) : hash_key_(std::move(hash_key)) {}

// The lifetime that decoding enforces, in seconds; 0 turns the check off. With 3600, a cookie made
// at 1000 is accepted at 4600 and refused as expired at 4601.
void SecureCookie::MaxAge(int64_t seconds) { max_age_ = seconds; }

Result<std::string> SecureCookie::Encode(std::string_view name,
                                         const std::map<std::string, Value>& values) const {
  return EncodeAt(name, values, NowSeconds());
}

Result<std::map<std::string, Value>> SecureCookie::Decode(std::string_view name,
                                                          std::string_view value) const {
  return DecodeAt(name, value, NowSeconds());
}

Result<std::string> SecureCookie::EncodeAt(std::string_view name,
                                           const std::map<std::string, Value>& values,
                                           int64_t now) const {
  auto json = ValuesToJson(values);
  if (!json) return json.error();
  std::string payload = Base64UrlEncode(*json);
  std::string timestamp = std::to_string(now);
  auto mac = Mac(hash_key_, SignedText(name, timestamp, payload));
  if (!mac) return Error::Format("securecookie: could not compute the MAC");
  std::string inner = timestamp + "|" + payload + "|";
  inner.append(reinterpret_cast<const char*>(mac->data()), mac->size());
  // The MAC is raw bytes, which a cookie value cannot carry, hence the second encoding. The JSON
  // thus grows by a third twice: with a ten-digit timestamp, 90 bytes of JSON become 120
  // characters, 164 bytes with the other parts, and 219 characters in the end. The length limit
  // applies to this last figure.
  std::string encoded = Base64UrlEncode(inner);
  if (encoded.size() > kMaxEncodedLength) return TooLong();
  return encoded;
}

Result<std::map<std::string, Value>> SecureCookie::DecodeAt(std::string_view name,
                                                            std::string_view value,
                                                            int64_t now) const {
  // Tested first, so an oversized value costs neither decoding nor hashing.
  if (value.size() > kMaxEncodedLength) return TooLong();
  auto inner = Base64UrlDecode(value);
  if (!inner) return NotValid();
  // "<timestamp>|<payload>|<mac>": the first two parts hold no '|', the MAC may.
  std::string_view rest = *inner;
  size_t first = rest.find('|');
  if (first == std::string_view::npos) return NotValid();
  std::string_view timestamp = rest.substr(0, first);
  rest.remove_prefix(first + 1);
  size_t second = rest.find('|');
  if (second == std::string_view::npos) return NotValid();
  std::string_view payload = rest.substr(0, second);
  std::string_view mac = rest.substr(second + 1);

  // The MAC is computed again over the parts as received, before either is interpreted. The size
  // test must come before CRYPTO_memcmp, which reads kMacSize bytes from both sides; its running
  // time does not depend on where the bytes differ.
  auto expected = Mac(hash_key_, SignedText(name, timestamp, payload));
  if (!expected || mac.size() != kMacSize ||
      CRYPTO_memcmp(expected->data(), mac.data(), kMacSize) != 0) {
    return NotValid();
  }
  auto created = ParseTimestamp(timestamp);
  if (!created) return NotValid();
  // A negative max age rejects every cookie, as its lifetime is already over.
  if (max_age_ != 0 && *created < now - max_age_) return Expired();

  auto json = Base64UrlDecode(payload);
  if (!json) return NotValid();
  auto values = ValuesFromJson(*json);
  if (!values) return NotValid();
  return *std::move(values);
}

// ---- Registry ----

Registry::Registry(std::vector<std::string> cookie_headers)
    : cookie_headers_(std::move(cookie_headers)) {}

// Returns the first acceptable value for the name, in header order. A pair whose value holds a
// forbidden byte is passed over, and a later pair of the same name can still match.
std::optional<std::string> Registry::CookieValue(std::string_view name) const {
  for (const std::string& header : cookie_headers_) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view part = textutil::Trim(rest.substr(0, end));
      // Moves on before the tests below, so that each `continue` goes to the next pair and the
      // loop ends.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (textutil::Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = textutil::Trim(part.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (char c : value) valid = valid && IsValidCookieValueByte(c);
      if (!valid) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

// ---- CookieStore ----

Result<Session*> CookieStore::Get(Registry& registry, std::string_view name) const {
  // Only valid names are ever cached, so an invalid one always reaches New and its error.
  auto found = registry.sessions_.find(name);
  // A cookie that cannot be decoded still gives a session, with the reason in load_error; New
  // itself fails only for an invalid name.
  if (found == registry.sessions_.end()) {
    auto session = New(registry, name);
    if (!session) return session.error();
    found = registry.sessions_.emplace(std::string(name), *std::move(session)).first;
  }
  // Set on cached sessions too: if several stores share a registry, the session refers to the one
  // that asked last.
  found->second->store = this;
  // The registry keeps ownership, so the pointer must not be deleted or used after the registry's
  // entry is gone.
  return found->second.get();
}

Result<std::unique_ptr<Session>> CookieStore::New(const Registry& registry,
                                                  std::string_view name) const {
  if (!IsValidCookieName(name)) return InvalidName(name);
  auto session = std::make_unique<Session>();
  session->Options = Options;
  // Stays true unless a codec accepts the cookie, so a missing and a rejected cookie both lead to
  // an empty session marked as new.
  session->IsNew = true;
  session->store = this;
  session->name = std::string(name);
  if (auto cookie = registry.CookieValue(name)) {
    // Without codecs the loop below does not run, and the ignored cookie would leave no trace.
    if (Codecs.empty()) {
      session->load_error = NoCodecs();
    }
    // Each codec in turn until one accepts; the first codec's failure is the one reported.
    for (const SecureCookie& codec : Codecs) {
      auto values = codec.Decode(name, *cookie);
      if (values) {
        session->Values = *std::move(values);
        session->IsNew = false;
        // Drops the failure of an earlier codec. After a change of keys, a cookie signed with the
        // old key fails the first codec and passes the second, which is no error.
        session->load_error.reset();
        break;
      }
      if (!session->load_error) session->load_error = values.error();
    }
  }
  return session;
}

Result<std::string> CookieStore::Save(const Session& session) const {
  if (!IsValidCookieName(session.name)) return InvalidName(session.name);
  if (Codecs.empty()) return NoCodecs();
  std::optional<Error> first_error;
  // The first codec that can encode signs the cookie, so the current key belongs first and older
  // ones after it, where New still tries them on reading.
  for (const SecureCookie& codec : Codecs) {
    auto encoded = codec.Encode(session.name, session.Values);
    if (encoded) return NewCookie(session.name, *encoded, session.Options);
    if (!first_error) first_error = encoded.error();
  }
  // At least one codec has failed by now, as an empty list returned above, so first_error holds a
  // value.
  return *first_error;
}

// Makes one codec from every second key: of four keys, those at 0 and 2 are used. A last key
// without a partner still counts as an authentication key.
CookieStore NewCookieStore(const std::vector<std::string>& keys) {
  CookieStore store;
  // Keys come in pairs (authentication, encryption); encryption is not used by this program.
  for (size_t i = 0; i < keys.size(); i += 2) store.Codecs.emplace_back(keys[i]);
  store.Options.Path = "/";
  store.Options.MaxAge = kDefaultMaxAge;
  // Options.MaxAge tells the browser how long to keep the cookie, while each codec checks the age
  // itself on decoding. Changing one does not change the other.
  for (SecureCookie& codec : store.Codecs) codec.MaxAge(kDefaultMaxAge);
  return store;
}

// Name and value go in unchecked, so the caller must pass valid ones; Save does, by testing the
// name and passing base64url text. A MaxAge of 0 writes neither Expires nor Max-Age, which makes
// it a cookie for the browser session.
std::string NewCookie(std::string_view name, std::string_view value, const Options& options,
                      std::chrono::system_clock::time_point now) {
  std::string cookie = fmt::format("{}={}", name, value);
  if (!options.Path.empty()) cookie += "; Path=" + AttributeValue(options.Path);
  if (!options.Domain.empty()) cookie += "; Domain=" + AttributeValue(options.Domain);

  std::optional<int64_t> expires;
  if (options.MaxAge > 0) {
    int64_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Caps the sum at the largest int64_t instead of overflowing. HttpDate has no date for a time
    // that far off, so Expires is then left out and Max-Age stands alone.
    int64_t limit = std::numeric_limits<int64_t>::max() - now_seconds;
    expires = now_seconds + std::min(options.MaxAge, limit);
  } else if (options.MaxAge < 0) {
    expires = 1;  // one second after the Unix epoch: already expired
  }
  if (expires) {
    if (auto date = HttpDate(*expires)) cookie += "; Expires=" + *date;
  }
  if (options.MaxAge > 0) {
    cookie += fmt::format("; Max-Age={}", options.MaxAge);
  } else if (options.MaxAge < 0) {
    // Whatever the negative number, 0 is sent, which tells the browser to drop the cookie at once.
    cookie += "; Max-Age=0";
  }

  if (options.Secure) cookie += "; Secure";
  if (options.HttpOnly) cookie += "; HttpOnly";
  switch (options.SameSite) {
    case SameSiteMode::kLax:
      cookie += "; SameSite=Lax";
      break;
    case SameSiteMode::kStrict:
      cookie += "; SameSite=Strict";
      break;
    case SameSiteMode::kNone:
      cookie += "; SameSite=None";
      break;
    case SameSiteMode::kNotSet:
      break;
  }
  return cookie;
}

}  // namespace msup::sessions
