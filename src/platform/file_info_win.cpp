// File facts on Windows. Permission bits are derived from the read-only attribute (0444 or
// 0666; 0777 for a folder). Symbolic links and junctions are links; other reparse points
// (deduplicated or cloud files, for example) count as what they hold.

#include <windows.h>

#include "platform/file_info.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochOffset = 116444736000000000;

int64_t UnixNanoseconds(const FILETIME& time) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (ticks - kEpochOffset) * 100;
}

bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

FileInfo InfoOf(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& modified) {
  FileInfo info;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = FileKind::kFolder;
    info.permissions = 0777;
  } else {
    info.kind = FileKind::kFile;
    info.permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  }
  info.size = static_cast<int64_t>((static_cast<uint64_t>(size_high) << 32) | size_low);
  info.modified_ns = UnixNanoseconds(modified);
  return info;
}

// The facts of an open handle; `link_itself`: the handle was opened on a reparse point itself.
Result<FileInfo> InfoOfHandle(HANDLE handle, bool link_itself, const std::string& context) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle, &data)) {
    // Devices such as NUL have no file information.
    const DWORD error = ::GetLastError();
    if (::GetFileType(handle) != FILE_TYPE_DISK) return FileInfo{FileKind::kOther, 0666, 0, 0};
    return win::FromWinError(error, context);
  }
  FileInfo info =
      InfoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
  if (link_itself && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag)) &&
        IsLinkTag(tag.ReparseTag)) {
      info.kind = FileKind::kLink;
      return info;
    }
  }
  // Devices, pipes and consoles are neither files nor folders.
  if (info.kind == FileKind::kFile && ::GetFileType(handle) != FILE_TYPE_DISK) {
    info.kind = FileKind::kOther;
  }
  return info;
}

Result<FileInfo> Examine(const std::filesystem::path& path, bool follow, const char* step) {
  const std::string context = std::string(step) + " " + win::PathText(path);
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A file that someone holds without sharing still has its directory record.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (error == ERROR_SHARING_VIOLATION &&
        ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return InfoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                    data.ftLastWriteTime);
    }
    return win::PathError(error, path, context);
  }
  auto info = InfoOfHandle(handle, !follow, context);
  ::CloseHandle(handle);
  return info;
}

}  // namespace

Result<FileInfo> Stat(const std::filesystem::path& path) {
  return Examine(path, /*follow=*/true, "stat");
}

Result<FileInfo> Lstat(const std::filesystem::path& path) {
  return Examine(path, /*follow=*/false, "lstat");
}

}  // namespace msup::platform
