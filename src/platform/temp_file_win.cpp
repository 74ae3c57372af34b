// Temporary files on Windows: a new file in the temporary folder that the system deletes when
// its last handle closes, also when the process is killed. Nobody else can open it meanwhile.
// The handle is kept as a C runtime descriptor, the number the header stores.

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/temp_file.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

std::wstring TempFolder() { return win::TempFolder(); }

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// The most bytes one call reads or writes.
constexpr size_t kMaxTransfer = size_t{1} << 30;

}  // namespace

std::filesystem::path TemporaryFolder() { return std::filesystem::path(TempFolder()); }

Result<DiskSpace> TempFolderSpace() {
  const std::wstring dir = TempFolder();
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  // The room available to the caller (quotas applied), and the volume's size.
  if (!::GetDiskFreeSpaceExW(dir.c_str(), &available, &total, nullptr)) {
    const DWORD code = ::GetLastError();  // before the text is built
    return win::FromWinError(code, "free space of " + win::Narrow(dir));
  }
  return DiskSpace{static_cast<uint64_t>(total.QuadPart),
                   static_cast<uint64_t>(available.QuadPart)};
}

Result<TempFile> TempFile::Create() {
  const std::wstring dir = TempFolder();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring path = dir + win::UniqueFileName(L".tmp");
    // Not inheritable (no security attributes); no sharing, so nobody else opens it.
    HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return win::FromWinError(error, "create temporary file in " + win::Narrow(dir));
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
      ::CloseHandle(handle);
      return Error::FromErrno(EMFILE, "create temporary file in " + win::Narrow(dir));
    }
    return TempFile(fd);
  }
  return win::FromWinError(ERROR_FILE_EXISTS, "create temporary file in " + win::Narrow(dir));
}

void TempFile::Close() {
  if (fd_ >= 0) _close(fd_);  // closes the handle; the system deletes the file
  fd_ = -1;
}

Result<> TempFile::WriteAt(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED position = At(offset);
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    if (!::WriteFile(HandleOf(fd_), bytes.data(), chunk, &written, &position)) {
      return win::LastError("write temporary file");
    }
    if (written == 0) return win::FromWinError(ERROR_WRITE_FAULT, "write temporary file");
    bytes.remove_prefix(written);
    offset += written;
  }
  return Ok();
}

Result<size_t> TempFile::ReadAt(uint64_t offset, char* out, size_t size) const {
  OVERLAPPED position = At(offset);
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min(size, kMaxTransfer));
  if (!::ReadFile(HandleOf(fd_), out, chunk, &got, &position)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return win::LastError("read temporary file");
  }
  return static_cast<size_t>(got);
}

}  // namespace msup::platform
