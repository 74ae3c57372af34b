// Folders on Windows. Permission bits of a new folder are ignored: a folder is writable.

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/folder.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

FileKind KindOf(const WIN32_FIND_DATAW& entry) {
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
       entry.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
    return FileKind::kLink;
  }
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kFolder;
  return FileKind::kFile;
}

}  // namespace

Result<> MakeFolder(const std::filesystem::path& path, FileMode /*mode*/) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();  // before the text is built
    return win::FromWinError(code, "mkdir " + win::PathText(path));
  }
  return Ok();
}

Result<> RemoveEmptyFolder(const std::filesystem::path& path) {
  // RemoveDirectoryW removes a junction itself, never what it leads to, also when that is gone.
  if (!::RemoveDirectoryW(path.c_str())) {
    const DWORD error = ::GetLastError();
    return win::PathError(error, path, "rmdir " + win::PathText(path));
  }
  return Ok();
}

Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& path) {
  const std::string context = "open " + win::PathText(path);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::LastError(context);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error::FromCode(std::make_error_code(std::errc::not_a_directory), context);
  }
  std::vector<FolderEntry> entries;
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A drive's empty root has no "." and ".." entries, so nothing matches.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return win::LastError(context);
  }
  do {
    std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({win::Narrow(name), KindOf(entry)});
  } while (::FindNextFileW(find, &entry));
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return win::FromWinError(error, context);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace msup::platform
