#include "front/body_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace msup::front {

BodyBuffer::~BodyBuffer() { ReleaseReserved(); }

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : share_(other.share_),
      threshold_(other.threshold_),
      reserved_(std::exchange(other.reserved_, 0)),
      size_(std::exchange(other.size_, 0)),
      memory_(std::move(other.memory_)),
      file_(std::move(other.file_)) {
  other.memory_.clear();
}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    ReleaseReserved();
    share_ = other.share_;
    threshold_ = other.threshold_;
    reserved_ = std::exchange(other.reserved_, 0);
    size_ = std::exchange(other.size_, 0);
    memory_ = std::move(other.memory_);
    other.memory_.clear();
    file_ = std::move(other.file_);
  }
  return *this;
}

void BodyBuffer::ReleaseReserved() {
  if (share_.budget != nullptr) share_.budget->Release(reserved_, share_.client.get());
  reserved_ = 0;
}

Result<> BodyBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return Ok();
  bool spill = !file_.IsOpen() && memory_.size() + bytes.size() > threshold_;
  if ((spill || file_.IsOpen()) && share_.budget != nullptr) {
    // What goes to the file: on spilling, the bytes held in memory as well.
    uint64_t growth = bytes.size() + (spill ? memory_.size() : 0);
    if (auto taken = share_.budget->Reserve(growth, share_.client.get()); !taken) {
      return taken.error();
    }
    reserved_ += growth;
  }
  if (spill) {
    auto file = platform::TempFile::Create();
    if (!file) return file.error();
    if (auto written = file->WriteAt(0, memory_); !written) return written.error();
    file_ = std::move(*file);
    std::string().swap(memory_);
  }
  if (file_.IsOpen()) {
    if (auto written = file_.WriteAt(size_, bytes); !written) return written.error();
  } else {
    memory_.append(bytes);
  }
  size_ += bytes.size();
  return Ok();
}

Result<> BodyBuffer::Assign(std::string&& text) {
  *this = BodyBuffer(share_, threshold_);
  if (text.size() > threshold_) return Append(text);
  size_ = text.size();
  memory_ = std::move(text);
  return Ok();
}

Result<size_t> BodyBuffer::Read(uint64_t offset, char* out, size_t size) const {
  if (!file_.IsOpen()) {
    if (offset >= memory_.size()) return size_t{0};
    size_t n = std::min<uint64_t>(size, memory_.size() - offset);
    std::memcpy(out, memory_.data() + offset, n);
    return n;
  }
  if (offset >= size_) return size_t{0};
  return file_.ReadAt(offset, out, std::min<uint64_t>(size, size_ - offset));
}

Result<std::string> BodyBuffer::Text() const {
  if (!file_.IsOpen()) return memory_;
  std::string text(size_, '\0');
  for (uint64_t offset = 0; offset < size_;) {
    auto n = file_.ReadAt(offset, text.data() + offset, size_ - offset);
    if (!n) return n.error();
    if (*n == 0) return Error::Format("read temporary file: unexpected end");
    offset += *n;
  }
  return text;
}

Result<std::string> BodyBuffer::TakeText() && {
  if (file_.IsOpen()) return Text();
  size_ = 0;
  return std::move(memory_);
}

}  // namespace msup::front
