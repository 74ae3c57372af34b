#pragma once
// Descriptors and handles that child processes must not inherit, and the process's limit on
// open descriptors.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "util/error.h"

namespace msup::platform {

// Marks a socket close-on-exec, so that no child process inherits it. The library opens and
// accepts sockets without that flag; call this right after opening or accepting. Failures are
// ignored: the spawn closes every descriptor beyond the standard three in the child anyway.
void SetNoInherit(boost::asio::ip::tcp::socket& socket);
void SetNoInherit(boost::asio::ip::tcp::acceptor& acceptor);

// Raises the soft limit on open descriptors to the hard limit (to the kernel's ceiling when
// the hard limit is unlimited) and returns the new soft limit. The limit is left as it was
// when it cannot be raised. Child processes inherit the raised limit.
Result<unsigned long> RaiseOpenFileLimit();

// The process's limit on open descriptors (the soft limit) right now; nothing where there is
// no such limit (Windows, or unlimited).
std::optional<uint64_t> OpenFileLimit();

// One descriptor held in reserve (on the null device, not inherited by children), so that a
// process at its open-file limit can free one for a moment: to accept a waiting connection and
// close it at once, rather than leave the client waiting. Where handles have no such limit
// (Windows) nothing is held. Not safe for concurrent use.
class SpareDescriptor {
 public:
  SpareDescriptor();  // takes the reserve (Held() tells whether that worked)
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  bool Held() const { return fd_ >= 0; }
  // Gives the descriptor back to the system.
  void Release();
  // Takes the reserve again; false when no descriptor is free.
  bool Retake();

 private:
  int fd_ = -1;
};

// Opens the null device on any of standard input, output and error that is closed, so that
// no later descriptor takes their numbers and reaches a child as its output. Call first thing
// in main, before anything opens a descriptor.
void EnsureStandardDescriptors();

}  // namespace msup::platform
