#pragma once
// Process-wide settings that provisioning tests change and must restore: the search path (to
// offer a fake SteamCMD or none), the working directory (provisioning works below it), and
// standard error (to read the log lines).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/this_process.h"

namespace msup::provision::testenv {

// Sets PATH to `dir` alone while alive.
class ScopedPath {
 public:
  explicit ScopedPath(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    EXPECT_TRUE(platform::SetEnv("PATH", dir.string()));
  }
  ~ScopedPath() {
    if (old_) {
      EXPECT_TRUE(platform::SetEnv("PATH", *old_));
    } else {
      EXPECT_TRUE(platform::UnsetEnv("PATH"));
    }
  }

 private:
  std::optional<std::string> old_;
};

// Changes the working directory to `dir` while alive.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Collects what is written to standard error (the log) while alive; Text() ends the capture.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!done_) Text();
  }
  std::string Text() {
    if (!done_) {
      text_ = ::testing::internal::GetCapturedStderr();
      done_ = true;
    }
    return text_;
  }

 private:
  bool done_ = false;
  std::string text_;
};

// Writes an executable shell script at `path` that records its arguments, one per line, to
// `record` and exits with `exit_code` (POSIX only: Windows runs no shell scripts).
inline void WriteFakeProgram(const std::filesystem::path& path, const std::filesystem::path& record,
                             int exit_code) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        // Each argument on a line; a login script's permission bits and text go to
        // <record>.script, read while the program runs (PATH may hold nothing but the fake).
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; case \"$a\" in '+runscript '*)"
        << " f=${a#+runscript }; { command -p stat -c %a \"$f\"; command -p cat \"$f\"; } > '"
        << record.string() << ".script';; esac; done > '" << record.string() << "'\n"
        << "echo fake steamcmd output\n"
        << "exit " << exit_code << "\n";
  }
  EXPECT_TRUE(platform::SetPermissions(path, 0755));
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace msup::provision::testenv
