#include <unistd.h>

#include <cerrno>

#include "platform/dir_link.h"

namespace msup::platform {

Result<> MakeDirLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  if (ec) return Error::FromCode(ec, "symlink " + target.string());
  // symlink(2) refuses an existing entry at `link` (EEXIST), which is the contract.
  if (::symlink(absolute.c_str(), link.c_str()) != 0) {
    return Error::FromErrno(errno, fmt::format("symlink {} {}", absolute.string(), link.string()));
  }
  return Ok();
}

}  // namespace msup::platform
