// Differential test: the page a conforming HTML5 parser builds from a rewritten page must be the
// page the instance sent, plus the insertions. html5lib (Debian's python3-html5lib) is the
// reference; tests/html/html5_reference.py generates inputs by class and compares the trees
// it builds from each input and from its rewritten bytes.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "front/rewrite/page_rewriter.h"
#include "front/rewrite/switcher.h"
#include "rewrite/rewrite_fixture.h"
#include "support/temp_dir.h"
#include "util/html/document.h"

// The stand-in's own page templates, compiled in so that its realistic pages (navigation,
// account menu, inline style and script, tables) are part of the corpus as they are served.
#include "../../standin/pages.cpp"  // NOLINT(bugprone-suspicious-include)

namespace msup::front {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

struct Record {
  std::string name;
  std::string body;
};

std::vector<Record> ReadRecords(const std::string& data) {
  std::vector<Record> records;
  size_t at = 0;
  while (at < data.size()) {
    const size_t name_end = data.find('\n', at);
    const size_t length_end = data.find('\n', name_end + 1);
    if (name_end == std::string::npos || length_end == std::string::npos) break;
    Record record;
    record.name = data.substr(at, name_end - at);
    const size_t length = std::stoul(data.substr(name_end + 1, length_end - name_end - 1));
    record.body = data.substr(length_end + 1, length);
    at = length_end + 1 + length;
    records.push_back(std::move(record));
  }
  return records;
}

std::string WriteRecords(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) {
    out += r.name + "\n" + std::to_string(r.body.size()) + "\n" + r.body;
  }
  return out;
}

// Runs `command`, returning its exit status and what it printed.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "could not start: " + command};
  std::array<char, 4096> buffer{};
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Realistic pages: the stand-in's pages in their usual states, and the manager-like pages of
// the rewriting tests and benchmark.
std::vector<Record> RealisticPages() {
  standin::PageInfo info;
  info.server_name = "Server <A> & \"B\"";
  info.server_id = "page-a";
  info.port = 8772;
  standin::PageInfo running = info;
  running.event = {.in_progress = true, .championship = true, .practice = true, .drivers = 5};
  standin::ResultFile result;
  result.name = "2021_3_1_RACE.json";
  result.size = 1234;
  result.type = "RACE";
  result.track = "spa & <monza>";
  result.recorded_by = "page-a";
  result.rows = {{"Driver ü", "car_1", "1:59.000", "40:00.000"}, {"<b>x</b>", "c", "", ""}};
  std::vector<Record> pages = {
      {"realistic/standin-home", standin::HomePage(info)},
      {"realistic/standin-home-running", standin::HomePage(running)},
      {"realistic/standin-events", standin::EventsPage(running)},
      {"realistic/standin-results", standin::ResultsPage(info, {result, result})},
      {"realistic/standin-results-empty", standin::ResultsPage(info, {})},
      {"realistic/standin-result", standin::ResultPage(info, result)},
      {"realistic/standin-big", standin::BigPage(info)},
      {"realistic/nav-two-menus",
       "<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>R</title>"
       "<script>if (a < b && c) { document.write('<p>'); }</script></head><body>"
       "<ul id=l1><li id=user-account-dropdown>a</li></ul>"
       "<ol id=l2><li id=user-account-dropdown>b</li><li>c</li></ol>"
       "<span data-server-id=page-a>old</span><table><tr><td>1</td></tr></table></body></html>"},
  };
  return pages;
}

TEST(Html5Conformance, RewrittenPagesParseAsTheOriginalPlusInsertions) {
  const auto probe = RunCommand(std::string(kPython) + " -c 'import html5lib'");
  ASSERT_EQ(probe.first, 0) << "python3-html5lib is missing (scripts/install-deps.sh installs it)\n"
                            << probe.second;

  msup::testing::TempDir dir;
  const std::string script = std::string(MSUP_SOURCE_DIR) + "/tests/html/html5_reference.py";
  const auto generated = RunCommand(std::string(kPython) + " " + Quoted(script) + " generate " +
                                    Quoted(dir.path() / "gen"));
  ASSERT_EQ(generated.first, 0) << generated.second;

  std::vector<Record> inputs = ReadRecords(dir.Read("gen"));
  ASSERT_GT(inputs.size(), 300u);
  for (auto& page : RealisticPages()) inputs.push_back(std::move(page));

  // The rewriting of RewritePage without its polls: the switcher comes from health checks
  // taken beforehand. No names are registered, so spans keep their text.
  const std::string switcher =
      RenderServerSwitcher({Health("c-0", "Zero"), Health("c-1", "One", true, 3)}, 1, "/x");
  const core::NameRegistry names;
  std::vector<Record> outputs;
  for (const auto& input : inputs) {
    auto doc = html::Document::Parse(input.body);
    ASSERT_TRUE(doc) << input.name << ": " << doc.error().message();
    RewriteDocument(*doc, 1, HasAccountMenu(*doc) ? &switcher : nullptr, names);
    auto out = doc->Serialize();
    ASSERT_TRUE(out) << input.name << ": " << out.error().message();
    outputs.push_back({input.name, std::move(*out)});
  }
  dir.Write("in", WriteRecords(inputs));
  dir.Write("out", WriteRecords(outputs));

  const auto compared = RunCommand(std::string(kPython) + " " + Quoted(script) + " compare " +
                                   Quoted(dir.path() / "in") + " " + Quoted(dir.path() / "out"));
  EXPECT_EQ(compared.first, 0) << compared.second;
}

}  // namespace
}  // namespace msup::front
