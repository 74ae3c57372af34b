// Every text value of config.yml, whatever code points it holds, comes through a read, a write
// and another read unchanged: read back by this program's reader and by an independent YAML 1.1
// reader (PyYAML, the python3-yaml package), which stands for the instance program's reader.
// The texts are drawn at random (fixed seed) from every class of code points, and a sweep puts
// every code point of the low classes and every class boundary into the file at least once.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace msup::config {
namespace {

using json = nlohmann::ordered_json;

// A range of code points with both ends included.
struct CodePointClass {
  const char* name;
  char32_t first;
  char32_t last;
};

// Some ranges lie inside others, such as U+2028 to U+2029 inside the BMP below the surrogates.
// Listing them apart gives them the same chance of being drawn as the broad classes. The
// surrogates U+D800 to U+DFFF are in no class, because UTF-8 has no valid form for them.
const CodePointClass kClasses[] = {
    {"ASCII printable, YAML indicators included", 0x20, 0x7E},
    {"C0 controls, tab and line breaks included", 0x00, 0x1F},
    {"DEL", 0x7F, 0x7F},
    {"C1 controls, NEL included", 0x80, 0x9F},
    {"no-break space and the rest of Latin-1", 0xA0, 0xFF},
    {"the BMP below the surrogates", 0x100, 0xD7FF},
    {"line and paragraph separators", 0x2028, 0x2029},
    {"the BMP above the surrogates", 0xE000, 0xFFFD},
    {"byte order mark", 0xFEFF, 0xFEFF},
    {"the noncharacters U+FFFE and U+FFFF", 0xFFFE, 0xFFFF},
    {"beyond the BMP", 0x10000, 0x10FFFF},
};

// Characters that make plain texts look like YAML 1.1 numbers, booleans, nulls, timestamps or
// syntax, so that the writer's choice between plain and quoted texts is exercised as well.
constexpr std::string_view kSyntaxAlphabet = "0123456789+-._:~ #eExXbBoOyYnNtTfF<=";

// Encodes one code point by spreading its bits over a lead byte and continuation bytes of six bits
// each. U+00E9 gives C3 (C0 | 3) and A9 (80 | 29). Surrogates are not rejected here, so callers
// must pass only valid code points.
std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The inverse of Utf8. The length of each sequence comes from its lead byte alone and nothing is
// validated, so the input must be well-formed UTF-8, as the texts built from Utf8 are.
std::vector<char32_t> CodePoints(std::string_view utf8) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The shift leaves just the payload bits of the lead byte: 1F for two bytes, 0F for three, 07
    // for four. For C3 A9 this gives 3, and the loop below makes (3 << 6) | 29, which is U+00E9.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Holds the one random sequence that decides texts, list lengths and escape forms. It is passed by
// reference because a copy would repeat the same draws. Adding or moving a draw changes everything
// drawn after it.
class TextSource {
 public:
  explicit TextSource(uint32_t seed) : random_(seed) {}

  // A text of 0 to 8 code points, each from a class chosen at random; class edges are favoured.
  std::string Next() {
    std::string text;
    // One text in four is made of syntax characters alone, since a single character from another
    // class would often settle the quoting and hide the borderline cases.
    bool syntax = Pick(4) == 0;
    for (size_t n = Pick(9); n > 0; --n) {
      if (syntax) {
        text += kSyntaxAlphabet[Pick(kSyntaxAlphabet.size())];
        continue;
      }
      const CodePointClass& cls = kClasses[Pick(std::size(kClasses))];
      // Both ends count, so a class of one code point such as DEL has a span of 1 and Pick(1) can
      // only return 0.
      size_t span = cls.last - cls.first + 1;
      // Each edge gets a quarter of the draws, and the remaining half is spread evenly over the
      // whole class, edges included.
      switch (Pick(4)) {
        case 0:
          text += Utf8(cls.first);
          break;
        case 1:
          text += Utf8(cls.last);
          break;
        default:
          text += Utf8(cls.first + static_cast<char32_t>(Pick(span)));
      }
    }
    return text;
  }

  // Returns a value from 0 to n - 1. It needs n of at least 1, because n - 1 wraps round to the
  // largest size_t for 0. The standard leaves the algorithm of the distribution open, so another
  // standard library may draw other texts from the same seed.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

 private:
  std::mt19937 random_;
};

// Every text field of the record, in file order.
std::vector<std::string*> TextFields(Configuration& c) {
  // The pointers lead into the record itself, so writing through them fills it in. Resizing a
  // plugin, argument or run_on_start list afterwards would leave them dangling.
  std::vector<std::string*> fields = {&c.HTTP.Hostname,
                                      &c.HTTP.SessionKey,
                                      &c.HTTP.SessionPrefix,
                                      &c.HTTP.BaseURL,
                                      &c.HTTP.TLS.CertPath,
                                      &c.HTTP.TLS.KeyPath,
                                      &c.Steam.Username,
                                      &c.Steam.Password,
                                      &c.Steam.InstallPath,
                                      &c.Steam.ExecutablePath,
                                      &c.Store.Type,
                                      &c.Store.Path,
                                      &c.Store.SharedPath,
                                      &c.Accounts.AdminPasswordOverride,
                                      &c.Championships.RecaptchaConfig.SiteKey,
                                      &c.Championships.RecaptchaConfig.SecretKey};
  for (CommandPlugin& plugin : c.Server.Plugins) {
    fields.push_back(&plugin.Executable);
    for (std::string& argument : plugin.Arguments) fields.push_back(&argument);
  }
  for (std::string& line : c.Server.RunOnStart) fields.push_back(&line);
  return fields;
}

// The lists get their lengths first (up to two plugins, three arguments each and three
// run_on_start lines), because TextFields can only point at elements that already exist. Settings
// that are not texts keep their defaults.
Configuration RandomConfiguration(TextSource& source) {
  Configuration c;
  c.Server.Plugins.resize(source.Pick(3));
  for (CommandPlugin& plugin : c.Server.Plugins) plugin.Arguments.resize(source.Pick(4));
  c.Server.RunOnStart.resize(source.Pick(4));
  for (std::string* field : TextFields(c)) *field = source.Next();
  return c;
}

// Every code point of the classes below U+0300 and every class edge, alone and between
// letters, as run_on_start lines.
Configuration SweepConfiguration() {
  std::vector<char32_t> sweep;
  // This gives 768 code points, and the 11 classes add 22 edges, some of them repeats. With two
  // lines for each, the record holds 1580 lines.
  for (char32_t c = 0; c < 0x300; ++c) sweep.push_back(c);
  for (const CodePointClass& cls : kClasses) {
    sweep.push_back(cls.first);
    sweep.push_back(cls.last);
  }
  Configuration c;
  for (char32_t cp : sweep) {
    // A character alone is also the first and last of its text, where spaces and indicators matter
    // most to YAML; between letters it has to survive inside a text. U+0000 works too, as
    // std::string keeps its length apart from its content.
    c.Server.RunOnStart.push_back(Utf8(cp));
    c.Server.RunOnStart.push_back("a" + Utf8(cp) + "b");
  }
  return c;
}

// The text as a double-quoted YAML scalar, each code point written raw or as one of the
// escapes that denote it, chosen at random.
std::string EscapedScalar(const std::string& text, TextSource& source) {
  std::string out = "\"";
  for (char32_t c : CodePoints(text)) {
    // Line feed, carriage return and NEL are left out although YAML 1.1 allows them raw, because a
    // raw line break inside a quoted scalar is folded and would not read back as itself.
    bool printable = c == 0x09 || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
                     (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || c >= 0x10000;
    // A raw quote would end the scalar and a raw backslash would start an escape. YAML 1.1 treats
    // U+2028 and U+2029 as line breaks, so they have to be escaped as well.
    bool may_be_raw = printable && c != '"' && c != '\\' && c != '\t' && c != 0x2028 && c != 0x2029;
    std::vector<std::string> forms;
    if (may_be_raw) forms.push_back(Utf8(c));
    const bool upper = source.Pick(2) == 0;
    // Writes a fixed number of digits, highest first: 0xE9 with two digits takes E from the shift
    // by 4 and then 9 from the shift by 0.
    auto hex = [upper](const char* prefix, unsigned digits, char32_t value) {
      std::string form = prefix;
      const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
      for (unsigned i = digits; i > 0; --i) form += alphabet[(value >> ((i - 1) * 4)) & 0xF];
      return form;
    };
    // The number in these escapes is a code point, not a UTF-8 byte, so \xE9 denotes U+00E9 and
    // the form ends at U+00FF.
    if (c <= 0xFF) forms.push_back(hex("\\x", 2, c));
    if (c <= 0xFFFF) forms.push_back(hex("\\u", 4, c));
    // The eight-digit form fits any code point, so the list of forms is never empty and the draw
    // from it below is valid.
    forms.push_back(hex("\\U", 8, c));
    // A named escape must be added last, because the choice below takes the last form in half the
    // draws once there are more than three. A line feed has four forms, so \n comes up with a
    // chance of 1/2 + 1/8.
    switch (c) {
      case 0x00:
        forms.push_back("\\0");
        break;
      case 0x07:
        forms.push_back("\\a");
        break;
      case 0x08:
        forms.push_back("\\b");
        break;
      case 0x09:
        forms.push_back("\\t");
        forms.push_back("\\\t");
        break;
      case 0x0A:
        forms.push_back("\\n");
        break;
      case 0x0B:
        forms.push_back("\\v");
        break;
      case 0x0C:
        forms.push_back("\\f");
        break;
      case 0x0D:
        forms.push_back("\\r");
        break;
      case 0x1B:
        forms.push_back("\\e");
        break;
      case 0x20:
        forms.push_back("\\ ");
        break;
      case '"':
        forms.push_back("\\\"");
        break;
      case '/':
        forms.push_back("\\/");
        break;
      case '\\':
        forms.push_back("\\\\");
        break;
      case 0x85:
        forms.push_back("\\N");
        break;
      case 0xA0:
        forms.push_back("\\_");
        break;
      case 0x2028:
        forms.push_back("\\L");
        break;
      case 0x2029:
        forms.push_back("\\P");
        break;
      default:
        break;
    }
    // Named escapes are favoured: they are where readers differ.
    out +=
        forms.size() > 3 && source.Pick(2) == 0 ? forms.back() : forms[source.Pick(forms.size())];
  }
  return out + "\"";
}

// A config.yml holding the record's texts, every one an escaped double-quoted scalar.
std::string EscapedFile(const Configuration& c, TextSource& source) {
  auto q = [&source](const std::string& text) { return EscapedScalar(text, source); };
  std::string out;
  // C++ does not fix the order in which the q calls of one expression run, so compilers may spread
  // the escape forms differently over the texts. What each scalar denotes stays the same.
  out += "http:\n  hostname: " + q(c.HTTP.Hostname) + "\n  session_key: " + q(c.HTTP.SessionKey) +
         "\n  session_prefix: " + q(c.HTTP.SessionPrefix) +
         "\n  racedesk_base_URL: " + q(c.HTTP.BaseURL) +
         "\n  tls:\n    cert_path: " + q(c.HTTP.TLS.CertPath) +
         "\n    key_path: " + q(c.HTTP.TLS.KeyPath) + "\n";
  out += "steam:\n  username: " + q(c.Steam.Username) + "\n  password: " + q(c.Steam.Password) +
         "\n  install_path: " + q(c.Steam.InstallPath) +
         "\n  executable_path: " + q(c.Steam.ExecutablePath) + "\n";
  out += "store:\n  type: " + q(c.Store.Type) + "\n  path: " + q(c.Store.Path) +
         "\n  shared_data_path: " + q(c.Store.SharedPath) + "\n";
  // A record without plugins leaves this key with no value, which YAML reads as null. The reader
  // has to turn that into an empty list, or the comparison with the record fails; the same goes
  // for arguments and run_on_start.
  out += "server:\n  plugins:\n";
  for (const CommandPlugin& plugin : c.Server.Plugins) {
    out += "    - executable: " + q(plugin.Executable) + "\n      arguments:\n";
    for (const std::string& argument : plugin.Arguments) out += "        - " + q(argument) + "\n";
  }
  out += "  run_on_start:\n";
  for (const std::string& line : c.Server.RunOnStart) out += "    - " + q(line) + "\n";
  out += "accounts:\n  admin_password_override: " + q(c.Accounts.AdminPasswordOverride) + "\n";
  out +=
      "championships:\n  recaptcha:\n    site_key: " + q(c.Championships.RecaptchaConfig.SiteKey) +
      "\n    secret_key: " + q(c.Championships.RecaptchaConfig.SecretKey) + "\n";
  return out;
}

// The record's texts at their YAML paths, for the independent reader to compare against.
json ExpectedTexts(const Configuration& c) {
  // An explicit array keeps an empty plugin list as [] in the JSON. A default json value would be
  // null, which the Python check would not match against a list.
  json plugins = json::array();
  for (const CommandPlugin& plugin : c.Server.Plugins) {
    plugins.push_back({{"executable", plugin.Executable}, {"arguments", plugin.Arguments}});
  }
  // Braces around pairs that start with a text become JSON objects. The doubled braces around a
  // lone pair, as under accounts, are needed: a single pair of braces would make an array of two
  // texts.
  return {
      {"http",
       {{"hostname", c.HTTP.Hostname},
        {"session_key", c.HTTP.SessionKey},
        {"session_prefix", c.HTTP.SessionPrefix},
        {"racedesk_base_URL", c.HTTP.BaseURL},
        {"tls", {{"cert_path", c.HTTP.TLS.CertPath}, {"key_path", c.HTTP.TLS.KeyPath}}}}},
      {"steam",
       {{"username", c.Steam.Username},
        {"password", c.Steam.Password},
        {"install_path", c.Steam.InstallPath},
        {"executable_path", c.Steam.ExecutablePath}}},
      {"store",
       {{"type", c.Store.Type}, {"path", c.Store.Path}, {"shared_data_path", c.Store.SharedPath}}},
      {"server", {{"plugins", plugins}, {"run_on_start", c.Server.RunOnStart}}},
      {"accounts", {{"admin_password_override", c.Accounts.AdminPasswordOverride}}},
      {"championships",
       {{"recaptcha",
         {{"site_key", c.Championships.RecaptchaConfig.SiteKey},
          {"secret_key", c.Championships.RecaptchaConfig.SecretKey}}}}},
  };
}

// Walks the expected value and the parsed document side by side. Keys that are not expected are
// ignored, so the written file may hold other settings, but lists must agree in length. A text
// must come back as a str: an unquoted yes or 12 would arrive as a bool or an int and count as a
// failure. A file that does not parse is one failure and the rest are still checked.
constexpr char kPythonCheck[] = R"(import json, sys
import yaml
cases = json.load(open(sys.argv[1], encoding="utf-8"))
failures = []
def check(where, want, got):
    if isinstance(want, dict):
        if not isinstance(got, dict):
            failures.append(f"{where}: want a mapping, got {got!r}")
            return
        for key, value in want.items():
            check(f"{where}.{key}", value, got.get(key))
    elif isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            failures.append(f"{where}: want {want!r}, got {got!r}")
            return
        for i, (w, g) in enumerate(zip(want, got)):
            check(f"{where}[{i}]", w, g)
    elif not isinstance(got, str) or got != want:
        failures.append(f"{where}: want {want!r}, got {got!r}")
for case in cases:
    try:
        with open(case["file"], "rb") as f:
            document = yaml.load(f, Loader=yaml.SafeLoader)
    except yaml.YAMLError as e:
        failures.append(f"{case['file']}: {e}")
        continue
    check(case["file"], case["expect"], document)
for failure in failures[:20]:
    print(failure)
print(f"{len(failures)} failures in {len(cases)} files")
sys.exit(1 if failures else 0)
)";

using msup::testing::RunCommand;

TEST(ConfigTextValues, EveryCodePointSurvivesReadWriteRead) {
  testing::TempDir dir;
  TextSource source(20261214);
  std::vector<Configuration> configs = {SweepConfiguration()};
  // All records are drawn before any escape form, so the texts do not depend on how many draws the
  // escaping takes.
  for (int i = 0; i < 400; ++i) configs.push_back(RandomConfiguration(source));

  json cases = json::array();
  int failures = 0;
  // Stopping at ten failures bounds the output, as each one prints a whole file. The files written
  // up to then still go to the Python check.
  for (size_t i = 0; i < configs.size() && failures < 10; ++i) {
    const Configuration& want = configs[i];
    // First read: a file whose texts use every escape form.
    std::string escaped = EscapedFile(want, source);
    auto read = ParseConfiguration(escaped);
    if (!read) {
      ADD_FAILURE() << read.error().message() << "\n" << escaped;
      ++failures;
      // Without a record there is nothing to write, so this one is missing from the Python check
      // too.
      continue;
    }
    if (*read != want) {
      ADD_FAILURE() << "the escaped file reads back differently:\n" << escaped;
      ++failures;
    }
    // Write, then read again, here and by the independent reader.
    std::string written = EncodeConfiguration(*read);
    auto again = ParseConfiguration(written);
    if (!again || *again != want) {
      ADD_FAILURE() << "the written file reads back differently:\n" << written;
      ++failures;
    }
    auto file = dir.Write("config_" + std::to_string(i) + ".yml", written);
    cases.push_back({{"file", file.string()}, {"expect", ExpectedTexts(want)}});
  }

  dir.Write("expected.json", cases.dump(-1, ' ', /*ensure_ascii=*/true));
  dir.Write("check.py", kPythonCheck);
  // Checked apart because a failed import would also end the script with status 1, the same as a
  // mismatch.
  if (RunCommand("python3 -c 'import yaml'").status != 0) {
    FAIL() << "python3-yaml is missing: run scripts/install-deps.sh";
  }
  auto checked = RunCommand("python3 " + (dir.path() / "check.py").string() + " " +
                            (dir.path() / "expected.json").string());
  EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST(ConfigTextValues, TextsThatAreNotUtf8FailTheRead) {
  // The first two texts hold a lead byte without its continuation bytes: E9 is followed by the
  // closing quote, C3 by the line feed. The third, ED A0 80, has the shape of a three-byte
  // sequence but denotes the surrogate U+D800, which UTF-8 forbids.
  for (const char* text : {"http:\n  hostname: \"caf\xE9\"\n", "steam:\n  password: a\xC3\n",
                           "server:\n  run_on_start:\n    - \xED\xA0\x80\n"}) {
    SCOPED_TRACE(text);
    auto got = ParseConfiguration(text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("not valid UTF-8"), std::string::npos)
        << got.error().message();
  }
}

}  // namespace
}  // namespace msup::config
