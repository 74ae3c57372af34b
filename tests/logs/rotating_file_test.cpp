#include "logs/rotating_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace msup::logs {
namespace {

namespace fs = std::filesystem;
using msup::testing::TempDir;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Records what the file reports.
struct Reports {
  std::vector<std::string> seen;
  TroubleReport Hook() {
    return [this](std::string_view what, const Error& error) {
      seen.push_back(std::string(what) + ": " + error.message());
    };
  }
};

std::string Numbered(int i) {
  std::string line = "line " + std::to_string(i);
  line.resize(29, '.');  // 30 bytes with its line feed
  return line + "\n";
}

TEST(RotatingFile, RotatesBetweenWholeLinesAndKeepsTheNewestFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "multiserver.log";
  Reports reports;
  RotatingFile file(path, {100, 2}, reports.Hook());
  // 20 lines of 30 bytes: three to a file, so seven files in all; the newest three remain.
  for (int i = 0; i < 10; ++i) file.Append(Numbered(2 * i) + Numbered(2 * i + 1));

  EXPECT_TRUE(fs::exists(RotatedPath(path, 1)));
  EXPECT_TRUE(fs::exists(RotatedPath(path, 2)));
  EXPECT_FALSE(fs::exists(RotatedPath(path, 3)));
  std::vector<std::string> kept;
  for (const fs::path& p : {RotatedPath(path, 2), RotatedPath(path, 1), path}) {
    const std::string text = Slurp(p);
    EXPECT_LE(text.size(), 100u) << p;
    EXPECT_TRUE(text.ends_with('\n')) << p;  // no line split between files
    for (auto& line : LinesOf(text)) kept.push_back(line);
  }
  // The newest lines, each whole and in order, none lost between the kept files.
  ASSERT_EQ(kept.size(), 8u);  // 3 + 3 + 2
  for (size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k] + "\n", Numbered(static_cast<int>(12 + k)));
  }
  EXPECT_TRUE(reports.seen.empty());
}

TEST(RotatingFile, LongLineFillsAFileOfItsOwnAndKeepZeroKeepsNone) {
  TempDir dir;
  const fs::path path = dir.path() / "out.log";
  RotatingFile file(path, {100, 0}, nullptr);
  const std::string longer(250, 'x');
  file.Append("short\n");
  file.Append(longer + "\n");
  EXPECT_EQ(Slurp(path), longer + "\n");
  file.Append("after\n");
  EXPECT_EQ(Slurp(path), "after\n");
  EXPECT_FALSE(fs::exists(RotatedPath(path, 1)));
}

TEST(RotatingFile, AnExistingFileCountsTowardsTheLimit) {
  TempDir dir;
  const fs::path path = dir.Write("logs/out.log", std::string(90, 'o') + "\n");
  RotatingFile file(path, {100, 1}, nullptr);
  file.Append("next line\n");
  EXPECT_EQ(Slurp(path), "next line\n");
  EXPECT_EQ(Slurp(RotatedPath(path, 1)).size(), 91u);
}

TEST(RotatingFile, MakesMissingFolders) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "out.log";
  RotatingFile file(path, {1000, 1}, nullptr);
  file.Append("one\n");
  EXPECT_EQ(Slurp(path), "one\n");
}

TEST(RotatingFile, AFileThatCannotBeWrittenIsReportedOnceAndTriedAgain) {
  TempDir dir;
  // A file where the log's folder should be: the log cannot be opened.
  const fs::path blocker = dir.Write("logs", "not a folder");
  const fs::path path = dir.path() / "logs" / "out.log";
  Reports reports;
  RotatingFile file(path, {1000, 1}, reports.Hook());
  file.Append("first\n");
  file.Append("second\n");
  ASSERT_EQ(reports.seen.size(), 1u);
  EXPECT_NE(reports.seen[0].find("Could not write the log file"), std::string::npos);
  EXPECT_EQ(file.DroppedLines(), 0u);  // kept in memory

  fs::remove(blocker);
  std::this_thread::sleep_for(RotatingFile::kRetryInterval + std::chrono::milliseconds(100));
  file.Append("third\n");
  EXPECT_EQ(Slurp(path), "first\nsecond\nthird\n");
  EXPECT_EQ(reports.seen.size(), 1u);
}

TEST(RotatingFile, LinesBeyondWhatWaitsInMemoryAreDroppedAndNoted) {
  TempDir dir;
  const fs::path blocker = dir.Write("logs", "not a folder");
  const fs::path path = dir.path() / "logs" / "out.log";
  RotatingFile file(path, {uint64_t{1} << 30, 1}, nullptr);
  const std::string line(1023, 'z');
  const size_t lines = RotatingFile::kPendingLimit / 1024 + 10;
  for (size_t i = 0; i < lines; ++i) file.Append(line + "\n");
  EXPECT_EQ(file.DroppedLines(), 10u);

  fs::remove(blocker);
  std::this_thread::sleep_for(RotatingFile::kRetryInterval + std::chrono::milliseconds(100));
  file.Append("after\n");
  const auto written = LinesOf(Slurp(path));
  ASSERT_EQ(written.size(), lines - 10 + 2);
  EXPECT_EQ(written[written.size() - 2],
            "[10 lines dropped here: the log file could not be written]");
  EXPECT_EQ(written.back(), "after");
}

TEST(RotatingFile, ConcurrentWritersNeverSplitALine) {
  TempDir dir;
  const fs::path path = dir.path() / "out.log";
  RotatingFile file(path, {4096, 100}, nullptr);
  constexpr int kThreads = 6, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) {
        file.Append("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                    std::string(static_cast<size_t>(i % 37), '-') + "|\n");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int total = 0;
  std::vector<int> next(kThreads, 0);
  std::vector<fs::path> files;
  for (int n = 100; n >= 1; --n) {
    if (fs::exists(RotatedPath(path, n))) files.push_back(RotatedPath(path, n));
  }
  files.push_back(path);
  for (const auto& p : files) {
    for (const auto& line : LinesOf(Slurp(p))) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
      ASSERT_TRUE(line.ends_with('|')) << line;
      ASSERT_EQ(i, next[t]++) << "thread " << t;  // each thread's lines in order, none lost
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace msup::logs
