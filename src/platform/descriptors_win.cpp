// Handles on Windows: sockets kept from children, the C runtime's stream limit, and standard
// handles that exist and write bytes unchanged.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/descriptors.h"

namespace msup::platform {
namespace {

void SetHandleNoInherit(SOCKET socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// True when `handle` names an open object; a process may be started with none, or with
// values that name nothing.
bool IsOpen(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

struct Standard {
  DWORD id;
  bool input;
};

}  // namespace

void SetNoInherit(boost::asio::ip::tcp::socket& socket) {
  if (socket.is_open()) SetHandleNoInherit(socket.native_handle());
}

void SetNoInherit(boost::asio::ip::tcp::acceptor& acceptor) {
  if (acceptor.is_open()) SetHandleNoInherit(acceptor.native_handle());
}

// Windows has no limit on open handles worth raising. The C runtime limits its streams
// (FILE, and so the file streams of the C++ library); that one is raised as far as it goes.
Result<unsigned long> RaiseOpenFileLimit() {
  for (int limit : {8192, 2048}) {
    if (_getmaxstdio() >= limit || _setmaxstdio(limit) != -1) break;
  }
  return static_cast<unsigned long>(_getmaxstdio());
}

// Gives the process the null device for every standard handle it lacks, so that children get
// a valid one, and puts standard output and error into binary mode, so that a line ends with
// "\n" alone, as on other systems. (Handles are not numbered by the lowest free value, so no
// later handle can take the place of a missing one. The C runtime's streams of a process
// started without standard handles stay unusable: their writes fail and are lost.)
void EnsureStandardDescriptors() {
  const Standard standards[] = {
      {STD_INPUT_HANDLE, true}, {STD_OUTPUT_HANDLE, false}, {STD_ERROR_HANDLE, false}};
  for (const auto& standard : standards) {
    if (IsOpen(::GetStdHandle(standard.id))) continue;
    HANDLE null =
        ::CreateFileW(L"NUL", standard.input ? GENERIC_READ : GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) ::SetStdHandle(standard.id, null);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The C runtime buffers standard error when it is not a console (a file, a pipe): each log
  // line must reach it when written, as on other systems.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// Sockets are handles, of which a process may hold millions.
std::optional<uint64_t> OpenFileLimit() { return std::nullopt; }

// Windows has no per-process limit on socket handles of this kind: nothing is held.
SpareDescriptor::SpareDescriptor() = default;
SpareDescriptor::~SpareDescriptor() = default;
void SpareDescriptor::Release() {}
bool SpareDescriptor::Retake() { return false; }

}  // namespace msup::platform
