// Private files on Windows: created new, with a protected access list that grants this user
// alone full access (nothing is inherited from the folder), in the user's temporary folder.

#include <windows.h>
// After windows.h, whose types it uses.
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/private_file.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

// "D:P(A;;FA;;;<this user's SID>)": a protected access list with one entry, full access for
// the user this process runs as.
Result<std::wstring> OwnerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return win::LastError("open process token");
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read =
      size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!read) return win::FromWinError(code, "read process user");
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return win::LastError("convert user SID");
  }
  std::wstring descriptor = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  return descriptor;
}

}  // namespace

Result<PrivateFile> PrivateFile::Create(std::string_view content) {
  auto descriptor_text = OwnerOnlyDescriptor();
  if (!descriptor_text) return descriptor_text.error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          descriptor_text->c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return win::LastError("make private file access list");
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};  // not inheritable
  const std::wstring dir = win::TempFolder();
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring path;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    path = dir + win::UniqueFileName(L".txt");
    handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
  }
  ::LocalFree(descriptor);
  if (handle == INVALID_HANDLE_VALUE) {
    return win::FromWinError(error, "create private file in " + win::Narrow(dir));
  }
  PrivateFile file{std::filesystem::path(path)};
  for (std::string_view rest = content; !rest.empty();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30));
    if (!::WriteFile(handle, rest.data(), chunk, &written, nullptr) || written == 0) {
      const DWORD code = written == 0 ? ERROR_WRITE_FAULT : ::GetLastError();
      ::CloseHandle(handle);
      return win::FromWinError(code, "write " + win::Narrow(path));  // removed with `file`
    }
    rest.remove_prefix(written);
  }
  ::CloseHandle(handle);
  return file;
}

}  // namespace msup::platform
