#include "util/error.h"

#include <cerrno>
#include <exception>
#include <stdexcept>

namespace msup {

Error Error::FromCode(std::error_code code, std::string_view context) {
  std::string reason = code.message();
  if (context.empty()) return Error(std::move(reason), code);
  return Error(fmt::format("{}: {}", context, reason), code);
}

Error Error::FromErrno(int errno_value, std::string_view context) {
  return FromCode(std::error_code(errno_value, std::generic_category()), context);
}

// Comparing with std::errc matches equivalent codes of both the generic and the system category.
bool Error::IsNotFound() const { return code_ == std::errc::no_such_file_or_directory; }

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace msup
