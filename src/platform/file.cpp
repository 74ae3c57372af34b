// The parts of the file layer that are the same on every platform.

#include "platform/file.h"

#include <utility>

namespace msup::platform {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { close(); }

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto file = File::OpenForReading(path);
  if (!file) return file.error();
  std::string content;
  char buffer[16384];
  for (;;) {
    auto got = file->Read(buffer, sizeof buffer);
    if (!got) return got.error();
    if (*got == 0) return content;
    content.append(buffer, *got);
  }
}

Result<> WriteFile(const std::filesystem::path& path, std::string_view content, FileMode mode) {
  auto file = File::Create(path, mode);
  if (!file) return file.error();
  return file->Write(content);
}

}  // namespace msup::platform
