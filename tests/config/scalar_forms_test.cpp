// config.yml's texts in every scalar form a YAML writer produces are read as YAML defines them:
// documents generated at random (fixed seed) hold plain, single-quoted, double-quoted, literal and
// folded scalars, with leading, inner and trailing empty lines, more-indented lines, indentation
// indicators and every chomping, as values, as keys (implicit and explicit) and as list items.
// Each document is read by this program's reader and by PyYAML's pure-Python reader (the
// python3-yaml package), and the two readings must be the same tree of texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/yaml_document.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace msup::config {
namespace {

using json = nlohmann::ordered_json;

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(engine_); }
  bool OneIn(size_t n) { return Pick(n) == 0; }
  template <class T>
  const T& Of(const std::vector<T>& items) {
    return items[Pick(items.size())];
  }

 private:
  std::mt19937 engine_;
};

enum class Form { kPlain, kSingle, kDouble, kLiteral, kFolded };
constexpr Form kForms[] = {Form::kPlain, Form::kSingle, Form::kDouble, Form::kLiteral,
                           Form::kFolded};

// Characters of words; quotes, '#', ':' and '\' only where the form allows them.
std::string Word(Random& r, Form form) {
  static const std::vector<std::string> kPlainChars = {"a", "b", "z", "0", "7", ".",  "_",
                                                       "é", "€", "x", "-", "'", "\"", "/"};
  static const std::vector<std::string> kAnyChars = {"a", "b",  "z", "0", ".",  "é", "€", "-",
                                                     "'", "\"", "#", ":", "\\", "!", "&", "*"};
  std::string word = form == Form::kPlain ? r.Of(std::vector<std::string>{"a", "q", "é", "w"}) : "";
  for (size_t n = 1 + r.Pick(5); n > 0; --n)
    word += r.Of(form == Form::kPlain ? kPlainChars : kAnyChars);
  return word;
}

// A line of words separated by one or more spaces (tabs too, outside plain scalars).
std::string Line(Random& r, Form form) {
  std::string line = Word(r, form);
  for (size_t n = r.Pick(4); n > 0; --n) {
    line += form != Form::kPlain && r.OneIn(5) ? "\t" : std::string(1 + r.Pick(2), ' ');
    line += Word(r, form);
  }
  return line;
}

// Quotes a line's characters for its form: doubled single quotes, or double-quoted escapes.
std::string Quote(Random& r, Form form, const std::string& line) {
  std::string out;
  for (char c : line) {
    if (form == Form::kSingle && c == '\'') {
      out += "''";
    } else if (form == Form::kDouble && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (form == Form::kDouble && c == 'a' && r.OneIn(3)) {
      out += r.Of(std::vector<std::string>{"\\x61", "\\u0061", "\\U00000061"});
    } else if (form == Form::kDouble && c == ' ' && r.OneIn(4)) {
      out += r.Of(std::vector<std::string>{"\\ ", "\\t", "\\n", "\\_", "\\N", "\\L"});
    } else {
      out += c;
    }
  }
  return out;
}

// A run of 0 to 3 empty lines, each empty or holding up to `max_spaces` spaces.
std::vector<std::string> EmptyLines(Random& r, size_t max_spaces) {
  std::vector<std::string> lines;
  for (size_t n = r.Pick(4); n > 0; --n) lines.push_back(std::string(r.Pick(max_spaces + 1), ' '));
  return lines;
}

// A scalar in `form` for a node whose parent block is indented by `parent` columns, written
// after "key:", "- " or "? " on the line `first` holds; the scalar's further lines go to `out`.
// `single_line` asks for a form that fits on one line (implicit keys).
void Scalar(Random& r, Form form, size_t parent, bool single_line, std::string& first,
            std::vector<std::string>& out) {
  const std::string pad(parent + 1 + r.Pick(3), ' ');
  const size_t line_count = single_line ? 1 : 1 + r.Pick(4);
  std::vector<std::string> lines;
  for (size_t i = 0; i < line_count; ++i) lines.push_back(Line(r, form));

  if (form == Form::kPlain) {
    first += ' ' + lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
      for (const std::string& empty : EmptyLines(r, parent)) out.push_back(empty);
      out.push_back(pad + lines[i] + (r.OneIn(3) ? "  " : ""));
    }
    return;
  }
  if (form == Form::kSingle || form == Form::kDouble) {
    const char quote = form == Form::kSingle ? '\'' : '"';
    // The first line holds the opening quote and, unless the text starts with empty lines, the
    // first line of text.
    std::vector<std::string> body;
    if (!single_line) {
      for (const std::string& empty : EmptyLines(r, 2)) body.push_back(empty);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        for (const std::string& empty : EmptyLines(r, 2)) body.push_back(empty);
      }
      std::string line = Quote(r, form, lines[i]);
      if (form == Form::kDouble && i + 1 < lines.size() && r.OneIn(3)) line += '\\';
      body.push_back(line);
    }
    if (!single_line) {
      for (const std::string& empty : EmptyLines(r, 2)) body.push_back(empty);
    }
    bool close_alone = !single_line && r.OneIn(2);
    first += ' ';
    first += quote;
    if (body.size() == 1 && !close_alone) {
      first += body[0] + quote;
      return;
    }
    // Leading empty lines: the opening quote ends its line.
    first += body[0];
    for (size_t i = 1; i < body.size(); ++i) {
      out.push_back(body[i].empty() || body[i].front() == ' ' ? body[i] : pad + body[i]);
    }
    if (close_alone || out.back().find_first_not_of(' ') == std::string::npos) {
      out.push_back(pad + std::string(1, quote));
    } else {
      out.back() += quote;
    }
    return;
  }
  // Block scalars: the header, then lines at the content indentation; lines that are more
  // indented, and leading, inner and trailing empty lines with up to a few spaces.
  const size_t increment = 1 + r.Pick(4);
  const size_t indent = parent + increment;
  const bool more_indented_first = r.OneIn(4);
  const bool indicator = more_indented_first || r.OneIn(3);
  std::string header = form == Form::kLiteral ? "|" : ">";
  std::string chomp = r.Of(std::vector<std::string>{"", "-", "+"});
  std::string digit = indicator ? std::to_string(increment) : "";
  header += r.OneIn(2) ? digit + chomp : chomp + digit;
  if (r.OneIn(4)) header += "  # comment";
  first += ' ' + header;
  // Leading empty lines may not hold more spaces than the content's indentation when it is
  // detected from the first line of text.
  for (const std::string& empty : EmptyLines(r, indicator ? indent + 2 : indent)) {
    out.push_back(empty);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      for (const std::string& empty : EmptyLines(r, indent + 2)) out.push_back(empty);
    }
    size_t extra = (i == 0 && more_indented_first) || (i > 0 && r.OneIn(3)) ? 1 + r.Pick(2) : 0;
    out.push_back(std::string(indent + extra, ' ') + lines[i]);
  }
  for (const std::string& empty : EmptyLines(r, indent + 2)) out.push_back(empty);
}

// A config.yml whose texts take the forms at random: http.hostname, the run_on_start items, and
// an unknown section whose keys and values are scalars of every form.
std::string Document(Random& r) {
  std::vector<std::string> lines;
  auto value = [&](std::string first, size_t parent, bool single_line = false) {
    std::vector<std::string> rest;
    Scalar(r, kForms[r.Pick(std::size(kForms))], parent, single_line, first, rest);
    lines.push_back(first);
    lines.insert(lines.end(), rest.begin(), rest.end());
  };
  lines.push_back("http:");
  value("  hostname:", 2);
  lines.push_back("server:");
  lines.push_back("  run_on_start:");
  for (size_t n = 1 + r.Pick(4); n > 0; --n) value("    -", 4);
  lines.push_back("extra:");
  for (size_t n = 1 + r.Pick(4); n > 0; --n) {
    if (r.OneIn(2)) {
      // An implicit key: a plain or quoted scalar on one line.
      std::string key;
      std::vector<std::string> unused;
      Form form = kForms[r.Pick(3)];
      Scalar(r, form, 2, true, key, unused);
      value("  " + key.substr(1) + ":", 2);
    } else {
      value("  ?", 2);
      value("  :", 2);
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  // The last scalar also ends the file, with or without its last line feed.
  if (r.OneIn(3)) text.pop_back();
  return text;
}

// The tree of texts as this program's reader has it: a mapping as a list of [key, value] pairs.
json Tree(const yaml::Node& node) {
  if (node.IsMap()) {
    json pairs = json::array();
    for (const auto& [key, value] : node.entries) pairs.push_back({Tree(*key), Tree(*value)});
    return pairs;
  }
  if (node.IsSequence()) {
    json items = json::object();
    json list = json::array();
    for (const yaml::Node* item : node.items) list.push_back(Tree(*item));
    items["list"] = list;
    return items;
  }
  return node.text;
}

constexpr char kPythonReader[] = R"(import json, sys
import yaml
class Texts(yaml.BaseLoader):
    pass
def pairs(loader, node):
    return [[loader.construct_object(k, deep=True), loader.construct_object(v, deep=True)]
            for k, v in node.value]
def items(loader, node):
    return {"list": [loader.construct_object(v, deep=True) for v in node.value]}
Texts.add_constructor("tag:yaml.org,2002:map", pairs)
Texts.add_constructor("tag:yaml.org,2002:seq", items)
cases = json.load(open(sys.argv[1], encoding="utf-8"))
failures = []
for case in cases:
    with open(case["file"], "rb") as f:
        text = f.read()
    try:
        got = yaml.load(text, Loader=Texts)
    except yaml.YAMLError as e:
        failures.append(f"{case['file']}: PyYAML cannot read it: {e}\n{text.decode()}")
        continue
    if got != case["tree"]:
        failures.append(f"{case['file']}:\n{text.decode()}\nPyYAML:  {json.dumps(got)}\n"
                        f"this program: {json.dumps(case['tree'])}")
for failure in failures[:5]:
    print(failure)
print(f"{len(failures)} differences in {len(cases)} files")
sys.exit(1 if failures else 0)
)";

using msup::testing::RunCommand;

// The texts that the configuration record takes from the tree.
void ExpectRecordMatchesTree(const Configuration& config, const json& tree) {
  // tree: [["http", [["hostname", H]]], ["server", [["run_on_start", {"list": [...]}]]], ...]
  EXPECT_EQ(json(config.HTTP.Hostname), tree[0][1][0][1]);
  EXPECT_EQ(json(config.Server.RunOnStart), tree[1][1][0][1]["list"]);
}

TEST(ConfigScalarForms, EveryFormReadsAsPyYamlReadsIt) {
  testing::TempDir dir;
  Random r(20261215);
  json cases = json::array();
  for (int i = 0; i < 1500; ++i) {
    std::string text = Document(r);
    auto document = yaml::Document::Parse(text);
    ASSERT_TRUE(document) << document.error().message() << "\n" << text;
    json tree = Tree(document->root());
    auto config = ParseConfiguration(text);
    ASSERT_TRUE(config) << config.error().message() << "\n" << text;
    ExpectRecordMatchesTree(*config, tree);
    auto file = dir.Write("config_" + std::to_string(i) + ".yml", text);
    cases.push_back({{"file", file.string()}, {"tree", tree}});
  }
  dir.Write("cases.json", cases.dump(-1, ' ', /*ensure_ascii=*/true));
  dir.Write("read.py", kPythonReader);
  if (RunCommand("python3 -c 'import yaml'").status != 0) {
    FAIL() << "python3-yaml is missing: run scripts/install-deps.sh";
  }
  auto checked = RunCommand("python3 " + (dir.path() / "read.py").string() + " " +
                            (dir.path() / "cases.json").string());
  EXPECT_EQ(checked.status, 0) << checked.output;
}

// The case that a YAML writer produces for a text ending in two line feeds, in both quoted
// forms and in a list item, pinned on its own.
TEST(ConfigScalarForms, QuotedTextsKeepTheirTrailingEmptyLines) {
  auto got = ParseConfiguration(
      "http:\n  hostname: 'two line feeds\n\n\n    '\nserver:\n  run_on_start:\n"
      "    - \"a\n\n\n      \"\n    - \"\n\n      b\"\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->HTTP.Hostname, "two line feeds\n\n");
  EXPECT_EQ(got->Server.RunOnStart, (std::vector<std::string>{"a\n\n", "\nb"}));
}

}  // namespace
}  // namespace msup::config
