#include "fs/fs.h"

#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/folder.h"
#include "util/path.h"

namespace msup::fsutil {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyBufferSize = 128 * 1024;

Result<> copyBytes(platform::File& from, platform::File& to) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto got = from.Read(buffer.data(), buffer.size());
    if (!got) return got.error();
    if (*got == 0) return Ok();
    auto put = to.Write(std::string_view(buffer.data(), *got));
    if (!put) return put;
  }
}

// Links are never descended into (a junction on Windows is a link too): ListFolder reports them
// as links, and CopyFileBytes then copies what a link to a file holds or fails on any other link.
Result<> copyTree(const fs::path& src, const fs::path& dst) {
  auto entries = platform::ListFolder(src);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    const fs::path name = pathutil::PathFromUtf8(entry.name);
    const fs::path from = src / name;
    const fs::path target = dst / name;
    if (entry.kind == platform::FileKind::kFolder) {
      auto info = platform::Lstat(from);
      if (!info) return info.error();
      auto made = MkdirAll(target, info->permissions);
      if (!made) return made;
      auto copied = copyTree(from, target);
      if (!copied) return copied;
    } else {
      auto copied = CopyFileBytes(from, target);
      if (!copied) return copied;
    }
  }
  return Ok();
}

}  // namespace

Result<> CopyFileBytes(const fs::path& src, const fs::path& dst) {
  auto in = platform::File::OpenForReading(src);
  if (!in) return in.error();
  auto mode = in->Permissions();
  if (!mode) return mode.error();
  // Truncating the destination would destroy the source when both name one file (for example
  // through a link in the destination tree), so that case fails before anything is written.
  if (in->IsSameFileAs(dst)) {
    return Error::Format("fsutil: {} and {} are the same file", pathutil::Utf8FromPath(src),
                         pathutil::Utf8FromPath(dst));
  }
  auto out = platform::File::Create(dst, *mode);
  if (!out) return out.error();
  return copyBytes(*in, *out);
}

Result<> RemoveTree(const fs::path& path) {
  auto info = platform::Lstat(path);
  if (!info) return info.error().IsNotFound() ? Ok() : Result<>(info.error());
  if (info->kind != platform::FileKind::kFolder) return platform::RemoveFile(path);
  auto entries = platform::ListFolder(path);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    auto removed = RemoveTree(path / pathutil::PathFromUtf8(entry.name));
    if (!removed) return removed;
  }
  return platform::RemoveEmptyFolder(path);
}

Result<> CopyFolder(const fs::path& src, const fs::path& dst) {
  auto made = MkdirAll(dst, 0755);
  if (!made) return made;
  auto src_info = platform::Stat(src);
  if (!src_info) return src_info.error();
  if (src_info->kind != platform::FileKind::kFolder) {
    return Error::FromCode(std::make_error_code(std::errc::not_a_directory),
                           "open " + pathutil::Utf8FromPath(src));
  }
  return copyTree(src, dst);
}

Result<> MkdirAll(const fs::path& dir, platform::FileMode mode) {
  if (auto info = platform::Stat(dir)) {
    if (info->kind == platform::FileKind::kFolder) return Ok();
    return Error::FromCode(std::make_error_code(std::errc::not_a_directory),
                           "mkdir " + pathutil::Utf8FromPath(dir));
  }
  fs::path clean = dir.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();  // "a/b/" names "a/b"
  fs::path parent = clean.parent_path();
  if (!parent.empty() && parent != clean) {
    auto made = MkdirAll(parent, mode);
    if (!made) return made;
  }
  auto made = platform::MakeFolder(dir, mode);
  if (made) return Ok();
  // Another process may have made it meanwhile.
  if (made.error().code() == std::errc::file_exists) {
    auto info = platform::Stat(dir);
    if (info && info->kind == platform::FileKind::kFolder) return Ok();
  }
  return made;
}

}  // namespace msup::fsutil
