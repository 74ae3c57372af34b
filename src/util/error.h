#pragma once
// Errors cross module boundaries as values: Result<T> holds either a T or an Error.

#include <fmt/format.h>

#include <boost/system/result.hpp>
#include <string>
#include <system_error>
#include <utility>

namespace msup {

// A failure as text, optionally with the system error code that caused it, so that callers
// can tell conditions such as "does not exist" apart without parsing the text.
class Error {
 public:
  Error() = default;

  // Text made by this program, e.g. "health check timed out" or
  // "portutil: no free tcp ports in range: 9600-9700".
  template <class... Args>
  static Error Format(fmt::format_string<Args...> text, Args&&... args) {
    return Error(fmt::format(text, std::forward<Args>(args)...), {});
  }
  // A system failure: "<context>: <reason>", e.g. "open servers.yml: No such file or directory".
  // An empty context gives the reason alone.
  static Error FromCode(std::error_code code, std::string_view context = {});
  // A system failure from errno.
  static Error FromErrno(int errno_value, std::string_view context = {});

  const std::string& message() const { return message_; }
  // The system error code, empty for errors made by this program.
  const std::error_code& code() const { return code_; }
  // True when the failure means that a file or folder does not exist.
  bool IsNotFound() const;

 private:
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  std::string message_;
  std::error_code code_;
};

// Used by Result<T>::value() on an error; found by argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const Error& e,
                                             const boost::source_location& location);

template <class T = void>
using Result = boost::system::result<T, Error>;

// A successful Result<>.
inline Result<> Ok() { return {}; }

// The text of the exception being handled, for a catch block that logs a failure: its what(),
// or "unknown exception".
std::string CurrentExceptionText();

}  // namespace msup
