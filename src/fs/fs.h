#pragma once
// File and folder copies and folder creation, used by provisioning. Stateless; each operation
// returns the first error it meets and cleans nothing up. Relative paths resolve against the
// working directory.

#include <filesystem>

#include "platform/file_mode.h"
#include "util/error.h"
#include "util/path.h"

namespace msup::fsutil {

// Copies the bytes of the file `src` to `dst`, creating or truncating `dst`. A new `dst` gets the
// source's permission bits (less the umask), an existing one keeps its own. A missing source
// fails before `dst` is touched; so does a `dst` that is the source file itself (reached
// through a link). Times and other attributes are not copied; nothing is synced to disk.
Result<> CopyFileBytes(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies the tree below the folder `src` into the folder `dst` (created with its parents, 0755),
// depth first with each folder's entries in lexical order, merging with what `dst` holds: files
// of the same name are overwritten, others stay. New folders get the source folder's permission
// bits. Links inside the tree are not descended into: each one is copied with CopyFileBytes, so a
// link to a file becomes a regular file holding the target's bytes, and a link to a folder or
// a dangling link fails the copy. Copies made before an error stay.
Result<> CopyFolder(const std::filesystem::path& src, const std::filesystem::path& dst);

// Removes `path` and, when it is a folder, everything below it. A link (a junction on Windows)
// is removed itself and never descended into, so what it leads to stays. A missing `path` is
// no error.
Result<> RemoveTree(const std::filesystem::path& path);
template <pathutil::Text T>
Result<> RemoveTree(T&&) = delete;

// Creates the folder `dir` and any missing parents, each with `mode` (less the umask). An
// existing folder is accepted and keeps its bits; an existing non-folder fails.
Result<> MkdirAll(const std::filesystem::path& dir, platform::FileMode mode = 0755);
template <pathutil::Text T>
Result<> MkdirAll(T&&, platform::FileMode = 0755) = delete;

}  // namespace msup::fsutil
