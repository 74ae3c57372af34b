#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it when
// the object is destroyed.

#include <filesystem>
#include <string>

namespace msup::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the file at `relative` (parents created) and returns its full path.
  std::filesystem::path Write(const std::filesystem::path& relative,
                              const std::string& content) const;
  // The whole content of the file at `relative`, or "" when it cannot be read.
  std::string Read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace msup::testing
