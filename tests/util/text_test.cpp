// The shared text and path helpers: blanks, letter case, comma lists and path cleaning.

#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/path.h"

namespace msup {
namespace {

TEST(TextTest, TrimTakesSpacesAndTabsOnly) {
  EXPECT_EQ(textutil::Trim(" \t a b \t "), "a b");
  EXPECT_EQ(textutil::Trim(" \t "), "");
  EXPECT_EQ(textutil::Trim(""), "");
  // Other white space is part of the value.
  EXPECT_EQ(textutil::Trim("\r\na\v\f "), "\r\na\v\f");
}

TEST(TextTest, EqualFoldIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(textutil::EqualFold("Upgrade", "uPGRADE"));
  EXPECT_TRUE(textutil::EqualFold("", ""));
  EXPECT_FALSE(textutil::EqualFold("event", "events"));
  EXPECT_FALSE(textutil::EqualFold("a[", "A{"));  // '[' and '{' are 0x20 apart but no letters
  EXPECT_FALSE(textutil::EqualFold("\xC3\x89", "\xC3\xA9"));  // É and é: bytes beyond ASCII
  EXPECT_TRUE(textutil::EqualFold("\xC3\x89", "\xC3\x89"));
}

TEST(TextTest, ForEachListItemTrimsAndSkipsEmptyItems) {
  std::vector<std::string> items;
  textutil::ForEachListItem(" keep-alive ,,\tUpgrade\t, , x y ,",
                            [&](std::string_view item) { items.emplace_back(item); });
  EXPECT_EQ(items, (std::vector<std::string>{"keep-alive", "Upgrade", "x y"}));

  items.clear();
  textutil::ForEachListItem(" , ", [&](std::string_view item) { items.emplace_back(item); });
  EXPECT_TRUE(items.empty());
}

struct CleanCase {
  const char* path;
  const char* clean;
};

const CleanCase kCleanCases[] = {
    {"", "."},
    {".", "."},
    {"/", "/"},
    {"a/b/", "a/b"},
    {"a//b/./c", "a/b/c"},
    {"a/b/../c", "a/c"},
    {"a/..", "."},
    {"../a", "../a"},
    {"../../a/..", "../.."},
    {"a/../../b", "../b"},
    {"/..", "/"},
    {"/../a/./b/", "/a/b"},
    {"//a//", "/a"},
};

TEST(PathTest, CleanPathGivesTheShortestEquivalentPath) {
  for (const CleanCase& c : kCleanCases) {
    EXPECT_EQ(pathutil::CleanPath(c.path), c.clean) << "path \"" << c.path << "\"";
  }
}

// File-system paths clean like slash paths; the platform's own separator is checked where the
// platform has another one.
TEST(PathTest, CleanFilePathGivesTheShortestEquivalentPath) {
  const std::string preferred{std::filesystem::path::preferred_separator};
  for (const CleanCase& c : kCleanCases) {
    // "//a" names a network share on Windows.
    if (preferred != "/" && std::string_view(c.path).starts_with("//")) continue;
    const std::string expected =
        pathutil::Utf8FromPath(std::filesystem::path(c.clean).make_preferred());
    EXPECT_EQ(pathutil::CleanFilePath(c.path), expected) << "path \"" << c.path << "\"";
  }
  if (preferred != "/") {
    EXPECT_EQ(pathutil::CleanFilePath("C:\\srv\\SERVER_00\\..\\shared/accounts"),
              "C:\\srv\\shared\\accounts");
  }
}

TEST(PathTest, PathFromUtf8KeepsEveryCharacter) {
  // "café/Ölring €" as UTF-8: the path's own UTF-8 form gives the same bytes back.
  const std::string text = "caf\xC3\xA9/\xC3\x96lring \xE2\x82\xAC";
  auto utf8 = [](const std::filesystem::path& path) {
    const std::u8string bytes = path.u8string();
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(utf8(pathutil::PathFromUtf8(text)), text);
  EXPECT_EQ(utf8(pathutil::PathFromUtf8(text).filename()), "\xC3\x96lring \xE2\x82\xAC");
}

}  // namespace
}  // namespace msup
