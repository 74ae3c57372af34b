// Cutting output into lines, and the tail kept for the status page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logs/line_splitter.h"
#include "logs/line_tail.h"

namespace msup::logs {
namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string lines;  // after Finish
  size_t count;
};

const std::string k64(kMaxLineLength, 'a');

const SplitCase kSplitCases[] = {
    {"WholeLines", {"one\ntwo\n"}, "one\ntwo\n", 2},
    {"AcrossChunks", {"o", "ne\ntw", "o\n"}, "one\ntwo\n", 2},
    {"UnfinishedLastLineAtTheEnd", {"one\ntw"}, "one\ntw\n", 2},
    {"EmptyLinesKept", {"\n\nx\n"}, "\n\nx\n", 3},
    {"CrLfKept", {"one\r\n"}, "one\r\n", 1},
    {"ExactlyTheLimitIsWhole", {k64 + "\n"}, k64 + "\n", 1},
    {"LongerIsCut", {k64 + "bc\n"}, k64 + "\nbc\n", 2},
    {"LongerAcrossChunksIsCut", {k64.substr(10), k64.substr(0, 10), "tail"}, k64 + "\ntail\n", 2},
    {"TwiceTheLimit", {k64 + k64 + k64.substr(0, 5)}, k64 + "\n" + k64 + "\naaaaa\n", 3},
};

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, Splits) {
  const SplitCase& c = GetParam();
  LineSplitter splitter;
  std::string lines;
  size_t count = 0;
  for (const auto& chunk : c.chunks) count += splitter.Feed(chunk, lines);
  count += splitter.Finish(lines);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(count, c.count);
}

INSTANTIATE_TEST_SUITE_P(Chunks, LineSplitterTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return info.param.name; });

TEST(LineSplitter, FeedPassesOnlyFinishedLines) {
  LineSplitter splitter;
  std::string lines;
  EXPECT_EQ(splitter.Feed("one\ntw", lines), 1u);
  EXPECT_EQ(lines, "one\n");
  EXPECT_EQ(splitter.Finish(lines), 1u);
  EXPECT_EQ(splitter.Finish(lines), 0u);
}

TEST(LineTail, KeepsTheLastLinesWithoutTheirLineEnds) {
  LineTail tail;
  EXPECT_TRUE(tail.Lines().empty());
  for (int i = 0; i < 250; ++i) tail.Add("line " + std::to_string(i) + "\r\n");
  auto lines = tail.Lines();
  ASSERT_EQ(lines.size(), LineTail::kLines);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_EQ(lines.back(), "line 249");
}

TEST(LineTail, LongLinesAreCutAtACharacterAndTheBytesAreBounded) {
  LineTail tail;
  // "é" is two bytes: the cut at kLineLimit would fall inside one.
  std::string accents;
  while (accents.size() < LineTail::kLineLimit + 10) accents += "\xC3\xA9";
  tail.Add("x" + accents + "\n");
  auto lines = tail.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // "x" and whole characters up to the limit (the cut steps back one byte), then "…".
  EXPECT_EQ(lines[0].size(), LineTail::kLineLimit - 1 + 3);
  EXPECT_TRUE(lines[0].ends_with("\xC3\xA9\xE2\x80\xA6"));

  // Much more text than is kept: only whole lines of the newest text come back.
  for (int i = 0; i < 2000; ++i) tail.Add(std::string(999, 'a' + i % 26) + "\n");
  lines = tail.Lines();
  EXPECT_EQ(lines.size(), LineTail::kLines);
  for (const auto& line : lines) EXPECT_EQ(line.size(), 999u);
  EXPECT_EQ(lines.back(), std::string(999, 'a' + 1999 % 26));
}

}  // namespace
}  // namespace msup::logs
