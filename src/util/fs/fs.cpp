/*
 * Copies files and folder trees and creates folder paths. CopyFolder makes the destination, checks
 * the source and hands over to copyTree, which recurses through folders with MkdirAll and passes
 * everything else to CopyFile. The first error stops the work and is returned; what was copied
 * before it stays in place.
 */
#include "util/fs/fs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/file.h"

namespace msup::fsutil {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyBufferSize = 128 * 1024;

Result<> copyBytes(fileutil::File& from, fileutil::File& to) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto got = from.Read(buffer.data(), buffer.size());
    if (!got) return got.error();
    if (*got == 0) return Ok();
    auto put = to.Write(std::string_view(buffer.data(), *got));
    if (!put) return put;
  }
}

Result<> copyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  // The listing is read in full before anything is copied and then sorted by name, since directory
  // order is unspecified; this makes the copy order repeatable.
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
    // symlink_status does not follow links, so a link to a folder is not descended into; it goes
    // to CopyFile, which opens the link's target.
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
  auto in = fileutil::File::OpenForReading(src);
  if (!in) return in.error();
  auto mode = in->Permissions();
  if (!mode) return mode.error();
  // Truncating the destination would destroy the source when both name one file (for example
  // through a link in the destination tree), so that case fails before anything is written.
  if (in->IsSameFileAs(dst)) {
    return Error::Format("fsutil: {} and {} are the same file", src.string(), dst.string());
  }
  auto out = fileutil::File::Create(dst, *mode);
  if (!out) return out.error();
  return copyBytes(*in, *out);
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
  // The recursion ends at an existing folder, at "/" (its own parent) or at a one-part relative
  // path (empty parent). For "a/b/c" with only "a" present, the inner call makes "a/b" before
  // "a/b/c" is made here.
  if (!parent.empty() && parent != clean) {
    auto made = MkdirAll(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return Ok();
  // Saved because the stat below can overwrite errno, and the error must report why mkdir failed.
  int err = errno;
  // Another process may have made it meanwhile.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return Error::FromErrno(err, "mkdir " + dir.string());
}

}  // namespace msup::fsutil
