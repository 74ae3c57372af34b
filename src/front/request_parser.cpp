#include "front/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "util/text.h"

namespace msup::front {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The comma-separated items of every `name` line, in order, blanks trimmed, empty ones left out.
std::vector<std::string_view> ListItems(const http::fields& fields, http::field name) {
  std::vector<std::string_view> items;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    textutil::ForEachListItem(it->value(), [&](std::string_view item) { items.push_back(item); });
  }
  return items;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

RequestParser::RequestParser(SpoolShare spool, uint32_t header_limit, uint64_t body_limit)
    : body_(std::move(spool)) {
  this->header_limit(header_limit);
  this->body_limit(body_limit);
}

void RequestParser::on_request_impl(http::verb method, beast::string_view method_str,
                                    beast::string_view target, int version, beast::error_code&) {
  message_.target(target);
  if (method != http::verb::unknown) {
    message_.method(method);
  } else {
    message_.method_string(method_str);
  }
  message_.version(version);
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_version;
}

void RequestParser::on_field_impl(http::field, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  // The header map throws on a name or value it cannot hold; such a field never reaches it.
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = http::error::header_limit;
    return;
  }
  message_.insert(name_string, value);
}

void RequestParser::on_header_impl(beast::error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {
  // Nothing is reserved: a declared length is only a claim.
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  if (auto kept = body_.Append(body); !kept) {
    failure_ = kept.error();
    ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    return 0;
  }
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(beast::error_code&) {}

std::optional<Error> TransferCodingFault(const http::fields& header, bool request) {
  if (header.count(http::field::transfer_encoding) == 0) return std::nullopt;
  auto codings = ListItems(header, http::field::transfer_encoding);
  // The parser takes a message as chunked only when "chunked" is the last coding and the only
  // one: with "chunked, chunked" it would read a request as one without a body, and the chunks
  // as the next request.
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (textutil::EqualFold(codings[i], "chunked")) {
      return Error::Format("http: chunked transfer coding before the last one");
    }
  }
  if (request && (codings.empty() || !textutil::EqualFold(codings.back(), "chunked"))) {
    return Error::Format("http: transfer coding other than chunked as the last one");
  }
  return std::nullopt;
}

std::optional<Error> Framing(const http::request<http::string_body>& message) {
  if (auto fault = TransferCodingFault(message, true)) return fault;
  if (message.count(http::field::host) > 1) return Error::Format("http: more than one Host");
  for (auto name : ListItems(message, http::field::connection)) {
    if (textutil::EqualFold(name, "host")) return Error::Format("http: Connection names Host");
  }
  std::string_view target = message.target();
  if (!target.empty() && target.front() != '/' && target != "*" &&
      message.method() != http::verb::connect) {
    size_t colon = target.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0;
    for (size_t i = 0; scheme && i < colon; ++i) scheme = IsSchemeChar(target[i], i == 0);
    if (scheme) {
      std::string_view name = target.substr(0, colon);
      bool http_scheme = textutil::EqualFold(name, "http") || textutil::EqualFold(name, "https");
      if (!http_scheme || !target.substr(colon + 1).starts_with("//")) {
        return Error::Format("http: unsupported request target scheme");
      }
    }
  }
  return std::nullopt;
}

}  // namespace msup::front
