#include "front/compression.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "util/text.h"

namespace msup::front {
namespace http = boost::beast::http;

namespace {

constexpr int kCompressionLevel = 5;

constexpr std::array<std::string_view, 10> kCompressibleTypes = {
    "text/html",
    "text/css",
    "text/plain",
    "text/javascript",
    "application/javascript",
    "application/x-javascript",
    "application/json",
    "application/atom+xml",
    "application/rss+xml",
    "image/svg+xml",
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int WindowBits(std::string_view encoding) { return encoding == "gzip" ? 15 + 16 : 15; }

}  // namespace

std::string ChooseEncoding(std::string_view accept_encoding) {
  bool gzip = false;
  bool deflate = false;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? "" : accept_encoding.substr(comma + 1);
    std::string_view name = textutil::Trim(item.substr(0, item.find(';')));
    // An explicit zero quality ("gzip;q=0") refuses the coding.
    bool refused = false;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string params = Lower(item.substr(semi + 1));
      params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
      if (params.starts_with("q=")) refused = std::strtod(params.c_str() + 2, nullptr) == 0.0;
    }
    if (refused) continue;
    std::string lower = Lower(name);
    if (lower == "gzip") gzip = true;
    if (lower == "deflate") deflate = true;
  }
  if (gzip) return "gzip";
  if (deflate) return "deflate";
  return "";
}

std::string ChooseEncoding(const http::fields& request) {
  auto [it, end] = request.equal_range(http::field::accept_encoding);
  if (it == end) return "";
  // All values joined with ", ", as one list.
  std::string joined;
  for (; it != end; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += std::string_view(it->value());
  }
  return ChooseEncoding(joined);
}

bool IsCompressibleType(std::string_view content_type) {
  std::string media = Lower(textutil::Trim(content_type.substr(0, content_type.find(';'))));
  return std::find(kCompressibleTypes.begin(), kCompressibleTypes.end(), media) !=
         kCompressibleTypes.end();
}

bool MarkCompressed(http::fields& header, std::string_view encoding) {
  if (encoding.empty() || header.count(http::field::content_encoding) > 0 ||
      !IsCompressibleType(header[http::field::content_type])) {
    return false;
  }
  header.set(http::field::content_encoding, encoding);
  header.insert(http::field::vary, "Accept-Encoding");
  header.erase(http::field::content_length);
  return true;
}

Result<std::string> CompressBody(std::string_view data, std::string_view encoding) {
  z_stream zs{};
  if (deflateInit2(&zs, kCompressionLevel, Z_DEFLATED, WindowBits(encoding), 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::Format("compress: cannot start {}", encoding);
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::Format("compress: {} failed", encoding);
  return out;
}

Result<BodyBuffer> CompressBody(const BodyBuffer& body, std::string_view encoding) {
  if (!body.Spilled()) {
    auto whole = CompressBody(body.Memory(), encoding);
    if (!whole) return whole.error();
    BodyBuffer out(body.Share());
    if (auto kept = out.Assign(std::move(*whole)); !kept) return kept.error();
    return out;
  }
  z_stream zs{};
  if (deflateInit2(&zs, kCompressionLevel, Z_DEFLATED, WindowBits(encoding), 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::Format("compress: cannot start {}", encoding);
  }
  BodyBuffer out(body.Share());
  std::string in(kBodyChunk, '\0');
  std::string piece(kBodyChunk, '\0');
  Result<> failed = Ok();
  for (uint64_t offset = 0; failed;) {
    size_t got = 0;
    if (offset < body.Size()) {
      auto n = body.Read(offset, in.data(), in.size());
      if (!n || *n == 0) {
        failed = n ? Error::Format("read temporary file: unexpected end") : n.error();
        break;
      }
      got = *n;
      offset += got;
    }
    bool finish = offset >= body.Size();
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(got);
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(piece.data());
      zs.avail_out = static_cast<uInt>(piece.size());
      rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        failed = Error::Format("compress: {} failed", encoding);
        break;
      }
      size_t produced = piece.size() - zs.avail_out;
      if (auto kept = out.Append(std::string_view(piece.data(), produced)); !kept) {
        failed = kept.error();
        break;
      }
    } while (zs.avail_out == 0 || (finish && rc != Z_STREAM_END));
    if (finish) break;
  }
  deflateEnd(&zs);
  if (!failed) return failed.error();
  return out;
}

}  // namespace msup::front
