#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/private_file.h"

namespace msup::platform {

Result<PrivateFile> PrivateFile::Create(std::string_view content) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/msup-XXXXXX";
  // mkostemp makes a new file (O_EXCL) with mode 0600, whatever the umask.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "create private file " + path);
  PrivateFile file{std::filesystem::path(path)};
  for (std::string_view rest = content; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      return Error::FromErrno(code, "write " + path);  // the file is removed with `file`
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return file;
}

}  // namespace msup::platform
