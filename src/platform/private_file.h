#pragma once
// A named file that only this process's user can open, for a secret that another program must
// read by name (SteamCMD's login script): never on a command line, where every local user can
// read it.

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace msup::platform {

// Move-only owner of one such file; the file is removed when the owner is destroyed.
class PrivateFile {
 public:
  // Creates a new file with a name of its own in the user's temporary folder ($TMPDIR, else
  // /tmp; on Windows the user's temporary folder), which only this user may read or write
  // (mode 0600; on Windows an access list that names this user alone), and writes `content`
  // into it. Never opens a file that already exists.
  static Result<PrivateFile> Create(std::string_view content);

  PrivateFile() = default;
  ~PrivateFile();
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // Empty once moved from.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFile(std::filesystem::path path) : path_(std::move(path)) {}
  void Remove();
  std::filesystem::path path_;
};

}  // namespace msup::platform
