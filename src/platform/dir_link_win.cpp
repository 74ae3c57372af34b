// Directory links on Windows: a junction (a mount-point reparse point on a new empty folder),
// made through the file-system API. The result is checked on disk: some systems (Wine among
// them) report success for link calls that make nothing. Removing a junction with
// RemoveDirectoryW (platform::RemoveFile) leaves its target untouched.

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dir_link.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

using win::FromWinError;
using win::LastError;
using win::PathText;

// The NT form of an absolute path, as a junction stores it: "\??\C:\dir", "\??\UNC\host\share".
std::wstring NtPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + path.substr(4);
  if (path.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

// The reparse data of a junction (REPARSE_DATA_BUFFER's mount-point form): tag, data length,
// reserved, then offsets and lengths in bytes of the two names, each stored with a closing NUL.
std::vector<unsigned char> MountPointData(const std::wstring& substitute,
                                          const std::wstring& print) {
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  const size_t data_length = 4 * sizeof(USHORT) + names;
  std::vector<unsigned char> buffer(8 + data_length, 0);
  auto put16 = [&buffer](size_t at, size_t value) {
    const USHORT v = static_cast<USHORT>(value);
    std::memcpy(buffer.data() + at, &v, sizeof v);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, data_length);
  put16(8, 0);                                           // substitute name offset
  put16(10, substitute.size() * sizeof(wchar_t));        // substitute name length
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // print name offset
  put16(14, print.size() * sizeof(wchar_t));             // print name length
  std::memcpy(buffer.data() + 16, substitute.data(), substitute.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.data(),
              print.size() * sizeof(wchar_t));
  return buffer;
}

// The volume and file index of what `path` names (following links); nullopt when it cannot be
// opened.
std::optional<std::pair<DWORD, ULONGLONG>> Identity(const std::filesystem::path& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!ok) return std::nullopt;
  return std::make_pair(info.dwVolumeSerialNumber,
                        (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// Turns the new empty folder `link` into a junction to `target` and checks the result.
Result<> MakeJunction(const std::filesystem::path& target, const std::filesystem::path& link,
                      const std::string& context) {
  const auto data = MountPointData(NtPath(target.native()), target.native());
  if (data.size() > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
    return FromWinError(ERROR_FILENAME_EXCED_RANGE, context);
  }
  HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError(context);
  DWORD returned = 0;
  const bool set =
      ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, const_cast<unsigned char*>(data.data()),
                        static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr) != 0;
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!set) {
    // Junctions missing altogether (Wine; file systems without reparse points such as FAT) are
    // said as "not implemented" (std::errc::function_not_supported), which callers can handle.
    if (win::RunningUnderWine()) {
      return Error::FromErrno(ENOSYS, context + " (Wine cannot make directory junctions)");
    }
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) {
      return Error::FromErrno(ENOSYS,
                              context + " (this file system cannot hold directory junctions)");
    }
    return FromWinError(error, context);
  }
  // The link must be a reparse point now and, when the target exists, show the target's own
  // folder.
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  const auto wanted = Identity(target);
  const auto linked = wanted ? Identity(link) : wanted;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
      linked != wanted) {
    return Error::Format(
        "{}: the junction was reported made, but the link does not show the target", context);
  }
  return Ok();
}

}  // namespace

Result<> MakeDirLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  if (ec) return Error::FromCode(ec, "junction " + PathText(target));
  absolute = absolute.lexically_normal().make_preferred();
  // "C:\dir\" names "C:\dir"; a drive's root keeps its separator.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  const std::string context = "junction " + PathText(absolute) + " " + PathText(link);

  // A junction leads to a folder; a file at the target is refused here, as the link could
  // never show it. A target that does not exist yet is accepted, as a link to it is on other
  // systems: the junction shows the folder once it is made.
  const DWORD target_attributes = ::GetFileAttributesW(absolute.c_str());
  if (target_attributes != INVALID_FILE_ATTRIBUTES &&
      (target_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return FromWinError(ERROR_DIRECTORY, context);
  }

  // A new folder: any existing entry at `link` fails here (ERROR_ALREADY_EXISTS).
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return LastError(context);
  auto made = MakeJunction(absolute, link, context);
  if (!made) ::RemoveDirectoryW(link.c_str());
  return made;
}

}  // namespace msup::platform
