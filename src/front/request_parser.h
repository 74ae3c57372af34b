#pragma once
// The front's HTTP request parser: the header into a message, the body into a BodyBuffer, with
// the limits the front answers with a status instead of failing.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>

#include "front/body_buffer.h"
#include "util/error.h"

namespace msup::front {

// Total size of a request's header block, and of an instance's answer head: room for a
// browser's cookies (servers refuse more than 8 KiB in one line: nginx, Apache), as nginx's
// four 8 KiB buffers give, while a connection that stalls in its head holds at most this.
inline constexpr uint32_t kMaxHeaderBytes = 32 * 1024;
// Size of one header field (name or value); the header map cannot hold larger ones.
inline constexpr size_t kMaxFieldBytes = 60 * 1024;
// Size of a request body, far above any upload an instance takes.
inline constexpr uint64_t kMaxRequestBody = uint64_t{4} << 30;

// Parses one request. The body is never reserved from its declared length: it grows as bytes
// arrive, in memory up to kSpillThreshold and in a temporary file beyond, counted in `spool`
// (whose budget must outlive the body; null: no budget). Errors:
//   http::error::header_limit  a field over kMaxFieldBytes or a header block over the limit (431)
//   http::error::body_limit    a body over the limit, declared or grown (413)
//   other http::error values   a malformed request (400), see also Framing()
//   Failure() set              the budget refused the body (IsSpoolRefusal: 503), or it could
//                              not be stored (500)
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(SpoolShare spool = {}, uint32_t header_limit = kMaxHeaderBytes,
                         uint64_t body_limit = kMaxRequestBody);

  boost::beast::http::request<boost::beast::http::string_body>& Message() { return message_; }
  BodyBuffer& Body() { return body_; }
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  boost::beast::http::request<boost::beast::http::string_body> message_;
  BodyBuffer body_;
  std::optional<Error> failure_;
};

// The framing faults a proxy must refuse in a complete request header (answered 400): a
// Transfer-Encoding fault (TransferCodingFault), more than one Host line, a Connection header
// naming Host, an absolute-form target with a scheme other than http or https.
std::optional<Error> Framing(
    const boost::beast::http::request<boost::beast::http::string_body>& message);

// A Transfer-Encoding that leaves the end of a message unclear: codings whose last one is not
// "chunked" (requests only: an answer so framed ends with its connection), or "chunked" more
// than once, on one line or several.
std::optional<Error> TransferCodingFault(const boost::beast::http::fields& header, bool request);

}  // namespace msup::front
