#pragma once
// Compression of answers, done once, when the answer is sent: gzip or deflate at level 5 for
// the text types below, as the request's Accept-Encoding allows.

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

#include "front/body_buffer.h"
#include "util/error.h"

namespace msup::front {

// "gzip", "deflate" or "" for an Accept-Encoding value list; gzip wins when both are named.
std::string ChooseEncoding(std::string_view accept_encoding);

// The encoding chosen by every Accept-Encoding line of a request.
std::string ChooseEncoding(const boost::beast::http::fields& request);

// True when answers of this Content-Type (parameters ignored) are compressed.
bool IsCompressibleType(std::string_view content_type);

// True when an answer with this header is compressed with a chosen `encoding`: it has no
// Content-Encoding of its own and a compressible type. Marks the header as compressed:
// Content-Encoding set, "Accept-Encoding" added to Vary, Content-Length removed.
bool MarkCompressed(boost::beast::http::fields& header, std::string_view encoding);

// The whole of `data` compressed as "gzip" or "deflate" (zlib format) at level 5.
Result<std::string> CompressBody(std::string_view data, std::string_view encoding);

// `body` compressed as "gzip" or "deflate"; a large result goes to a temporary file.
Result<BodyBuffer> CompressBody(const BodyBuffer& body, std::string_view encoding);

}  // namespace msup::front
