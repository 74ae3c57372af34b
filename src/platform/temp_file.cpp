// The parts of temporary files that are the same on every platform: ownership of the descriptor.

#include "platform/temp_file.h"

namespace msup::platform {

TempFile::~TempFile() { Close(); }

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace msup::platform
