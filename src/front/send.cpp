/*
 * Builds a refusal as one string; its status text, such as "400 Bad Request", ends the status line
 * and is also the body that Content-Length measures.
 */
#include "front/send.h"

#include <fmt/format.h>

namespace msup::front {
namespace http = boost::beast::http;

std::string Refusal(http::status status) {
  std::string body = fmt::format("{} {}", static_cast<unsigned>(status),
                                 std::string_view(http::obsolete_reason(status)));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body, body.size(), body);
}

}  // namespace msup::front
