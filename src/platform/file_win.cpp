// The file layer on Windows. Files are opened sharing reading, writing and deletion with
// everyone, as POSIX files are; handles are never inherited. Of the permission bits only the
// owner's write bit counts: without it a file is read-only. Opening, removing and renaming are
// retried for a moment while another process holds the file without sharing it (a virus scanner,
// an instance): win::RetryWhileInUse.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

using win::PathText;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr FileMode kOwnerWrite = 0200;
// The most bytes one call reads or writes.
constexpr size_t kMaxTransfer = size_t{1} << 30;

HANDLE HandleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// CreateFileW, retried while the file is in use elsewhere.
HANDLE OpenHandle(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags) {
  return win::RetryWhileInUse(
      [&] {
        return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
      },
      [](HANDLE handle) { return handle == INVALID_HANDLE_VALUE; });
}

// A call returning a BOOL, retried while the file is in use elsewhere.
template <class Call>
bool Retried(Call&& call) {
  return win::RetryWhileInUse(call, [](BOOL done) { return !done; }) != FALSE;
}

DWORD AttributesFor(FileMode mode) {
  return (mode & kOwnerWrite) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

FileMode ModeOf(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0777;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

// Volume serial number and file index: the identity of an open file.
struct FileId {
  DWORD volume = 0;
  ULONGLONG index = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Error StepError(const char* step, const std::filesystem::path& path) {
  const DWORD code = ::GetLastError();  // before the text is built
  return win::PathError(code, path, std::string(step) + " " + PathText(path));
}

}  // namespace

Result<File> File::OpenForReading(const std::filesystem::path& path) {
  // Backup semantics let a folder open too; reading it then fails, as on POSIX.
  HANDLE handle = OpenHandle(path, GENERIC_READ, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return StepError("open", path);
  return File(reinterpret_cast<std::intptr_t>(handle), path);
}

Result<File> File::Create(const std::filesystem::path& path, FileMode mode) {
  // An existing file is truncated and keeps its attributes; a missing one is created with
  // `mode`. Another process may create or remove it in between: try again.
  for (int attempt = 0;; ++attempt) {
    HANDLE handle =
        OpenHandle(path, GENERIC_READ | GENERIC_WRITE, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      handle = OpenHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, AttributesFor(mode));
      if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS && attempt < 3) {
        continue;
      }
    }
    if (handle == INVALID_HANDLE_VALUE) return StepError("open", path);
    return File(reinterpret_cast<std::intptr_t>(handle), path);
  }
}

Result<File> File::OpenForAppending(const std::filesystem::path& path, FileMode mode) {
  // A handle with append access but no write access writes every block at the end of the
  // file as it is at that moment, whoever else appends.
  HANDLE handle = OpenHandle(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             OPEN_ALWAYS, AttributesFor(mode));
  if (handle == INVALID_HANDLE_VALUE) return StepError("open", path);
  return File(reinterpret_cast<std::intptr_t>(handle), path);
}

void File::close() {
  if (handle_ != kNoHandle) ::CloseHandle(HandleOf(handle_));
  handle_ = kNoHandle;
}

Result<size_t> File::Read(char* buffer, size_t size) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min(size, kMaxTransfer));
  if (::ReadFile(HandleOf(handle_), buffer, chunk, &got, nullptr)) return static_cast<size_t>(got);
  const DWORD error = ::GetLastError();
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return size_t{0};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(HandleOf(handle_), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::FromCode(std::make_error_code(std::errc::is_a_directory),
                           "read " + PathText(path_));
  }
  return win::FromWinError(error, "read " + PathText(path_));
}

Result<> File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    if (!::WriteFile(HandleOf(handle_), bytes.data(), chunk, &put, nullptr)) {
      return StepError("write", path_);
    }
    if (put == 0) return win::FromWinError(ERROR_WRITE_FAULT, "write " + PathText(path_));
    bytes.remove_prefix(put);
  }
  return Ok();
}

Result<FileMode> File::Permissions() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(HandleOf(handle_), &info)) return StepError("stat", path_);
  return ModeOf(info.dwFileAttributes);
}

bool File::IsSameFileAs(const std::filesystem::path& other) const {
  HANDLE theirs = ::CreateFileW(other.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (theirs == INVALID_HANDLE_VALUE) return false;
  const auto mine_id = IdOf(HandleOf(handle_));
  const auto their_id = IdOf(theirs);
  ::CloseHandle(theirs);
  return mine_id && their_id && *mine_id == *their_id;
}

Result<> SetPermissions(const std::filesystem::path& path, FileMode mode) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return StepError("chmod", path);
  // A folder's read-only attribute means something else on Windows (it marks a customised
  // folder); folders are left as they are.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Ok();
  DWORD wanted = (mode & kOwnerWrite) != 0 ? attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}
                                           : attributes | FILE_ATTRIBUTE_READONLY;
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (wanted != attributes && !::SetFileAttributesW(path.c_str(), wanted)) {
    return StepError("chmod", path);
  }
  return Ok();
}

Result<> RemoveFile(const std::filesystem::path& path) {
  // The attributes of the entry itself: a link is not followed.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return StepError("remove", path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A junction or a link to a folder is removed as a folder entry; its target stays.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return Error::FromCode(std::make_error_code(std::errc::is_a_directory),
                             "remove " + PathText(path));
    }
    if (!Retried([&] { return ::RemoveDirectoryW(path.c_str()); })) {
      return StepError("remove", path);
    }
    return Ok();
  }
  if (Retried([&] { return ::DeleteFileW(path.c_str()); })) return Ok();
  // POSIX removes a read-only file too: the permission lies with the folder.
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (Retried([&] { return ::DeleteFileW(path.c_str()); })) return Ok();
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(path.c_str(), attributes);
    return win::FromWinError(again, "remove " + PathText(path));
  }
  return win::FromWinError(error, "remove " + PathText(path));
}

Result<> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (Retried([&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING); })) {
    return Ok();
  }
  const DWORD code = ::GetLastError();
  return win::PathError(code, from, "rename " + PathText(from) + " " + PathText(to));
}

}  // namespace msup::platform
