#include "platform/private_file.h"

#include "platform/file.h"

namespace msup::platform {

PrivateFile::~PrivateFile() { Remove(); }

PrivateFile::PrivateFile(PrivateFile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void PrivateFile::Remove() {
  if (path_.empty()) return;
  (void)RemoveFile(path_);  // a file that cannot be removed has nothing more to give
  path_.clear();
}

}  // namespace msup::platform
