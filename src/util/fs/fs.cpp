#include "util/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/dir_link.h"

namespace msup::fsutil {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyBufferSize = 128 * 1024;

// Closes the descriptor when it goes out of scope; a failure to close is ignored.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<> copyBytes(int from, int to, const fs::path& src, const fs::path& dst) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + src.string());
    }
    if (got == 0) return Ok();
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, "write " + dst.string());
      }
      done += put;
    }
  }
}

Result<> copyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Error::FromCode(ec, "open " + src.string());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    fs::path target = dst / entry.path().filename();
    fs::file_status status = entry.symlink_status(ec);
    if (ec) return Error::FromCode(ec, "lstat " + entry.path().string());
    if (fs::is_directory(status)) {
      auto made = MkdirAll(target, static_cast<mode_t>(status.permissions()));
      if (!made) return made;
      auto copied = copyTree(entry.path(), target);
      if (!copied) return copied;
    } else {
      auto copied = CopyFile(entry.path(), target);
      if (!copied) return copied;
    }
  }
  return Ok();
}

}  // namespace

Result<> CopyFile(const fs::path& src, const fs::path& dst) {
  File in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd() < 0) return Error::FromErrno(errno, "open " + src.string());
  struct stat src_stat {};
  if (::fstat(in.fd(), &src_stat) != 0) return Error::FromErrno(errno, "stat " + src.string());
  // Truncating the destination would destroy the source when both name one file (for example
  // through a link in the destination tree), so that case fails before anything is written.
  struct stat dst_stat {};
  if (::stat(dst.c_str(), &dst_stat) == 0 && dst_stat.st_dev == src_stat.st_dev &&
      dst_stat.st_ino == src_stat.st_ino) {
    return Error::Format("fsutil: {} and {} are the same file", src.string(), dst.string());
  }
  File out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, src_stat.st_mode & 07777));
  if (out.fd() < 0) return Error::FromErrno(errno, "open " + dst.string());
  return copyBytes(in.fd(), out.fd(), src, dst);
}

Result<> CopyFolder(const fs::path& src, const fs::path& dst) {
  auto made = MkdirAll(dst, 0755);
  if (!made) return made;
  struct stat src_stat {};
  if (::stat(src.c_str(), &src_stat) != 0) return Error::FromErrno(errno, "stat " + src.string());
  if (!S_ISDIR(src_stat.st_mode)) {
    return Error::FromErrno(ENOTDIR, "open " + src.string());
  }
  return copyTree(src, dst);
}

Result<> MkdirAll(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno(ENOTDIR, "mkdir " + dir.string());
  }
  fs::path clean = dir.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();  // "a/b/" names "a/b"
  fs::path parent = clean.parent_path();
  if (!parent.empty() && parent != clean) {
    auto made = MkdirAll(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return Ok();
  int err = errno;
  // Another process may have made it meanwhile.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return Error::FromErrno(err, "mkdir " + dir.string());
}

Result<> Symlink(const fs::path& target, const fs::path& link) {
  return platform::MakeDirLink(target, link);
}

}  // namespace msup::fsutil
