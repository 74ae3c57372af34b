#include "front/middleware.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include "front/url.h"
#include "util/log.h"
#include "util/text.h"

namespace msup::front {
namespace http = boost::beast::http;
namespace net = boost::asio;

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

// A dotted-decimal IPv4 or a textual IPv6 address; an IPv6 zone ("%eth0") is not accepted.
bool IsIpAddress(std::string_view text) {
  std::string s(text);
  if (s.find('%') != std::string::npos) return false;
  boost::system::error_code v4, v6;
  net::ip::make_address_v4(s, v4);
  if (!v4) return true;
  net::ip::make_address_v6(s, v6);
  return !v6;
}

// All values of a header joined with ", ".
std::string JoinedValues(const http::fields& fields, std::string_view name) {
  std::string out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    if (!out.empty()) out += ", ";
    out += std::string_view(it->value());
  }
  return out;
}

// A deflate stream ("gzip" or zlib format) at level 5 whose output goes to a BodyBuffer.
class Deflater {
 public:
  explicit Deflater(std::string_view encoding) {
    int window_bits = encoding == "gzip" ? 15 + 16 : 15;
    ok_ = deflateInit2(&zs_, kCompressionLevel, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `data`; with `finish`, ends the stream. False once anything failed.
  bool Feed(std::string_view data, bool finish) {
    if (!ok_) return false;
    std::array<char, 16 * 1024> out;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out.data());
      zs_.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return ok_ = false;
      size_t produced = out.size() - zs_.avail_out;
      if (produced > 0 && !output_.Append(std::string_view(out.data(), produced))) {
        return ok_ = false;
      }
      if (finish ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return true;
    }
  }
  BodyBuffer& Output() { return output_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
  BodyBuffer output_;
};

// Compresses the body of the answer as it is written, when the encoding was chosen and the
// answer's headers allow it at the time its status is set; the compressed body reaches the
// real writer once the handler has finished.
class CompressWriter : public ResponseWriter {
 public:
  CompressWriter(ResponseWriter& w, std::string encoding) : w_(w), encoding_(std::move(encoding)) {}

  http::fields& Header() override { return w_.Header(); }
  size_t Write(std::string_view bytes) override {
    if (!wrote_header_) WriteHeader(200);
    if (!deflater_) return w_.Write(bytes);
    deflater_->Feed(bytes, false);
    return bytes.size();
  }
  void WriteBody(BodyBuffer&& body) override {
    if (!wrote_header_) WriteHeader(200);
    if (!deflater_) return w_.WriteBody(std::move(body));
    ResponseWriter::WriteBody(std::move(body));
  }
  void WriteHeader(int status) override {
    if (wrote_header_) return w_.WriteHeader(status);
    wrote_header_ = true;
    auto& header = w_.Header();
    if (!encoding_.empty() && header.count(http::field::content_encoding) == 0 &&
        IsCompressibleType(header[http::field::content_type])) {
      deflater_.emplace(encoding_);
      header.set(http::field::content_encoding, encoding_);
      header.insert(http::field::vary, "Accept-Encoding");
      header.erase(http::field::content_length);
    }
    w_.WriteHeader(status);
  }
  bool CanHijack() const override { return w_.CanHijack(); }
  Result<HijackedConn*> Hijack() override { return w_.Hijack(); }

  void Finish() {
    if (!deflater_) return;
    if (deflater_->Feed({}, true)) w_.WriteBody(std::move(deflater_->Output()));
    deflater_.reset();
  }

 private:
  ResponseWriter& w_;
  std::string encoding_;
  bool wrote_header_ = false;
  std::optional<Deflater> deflater_;
};

}  // namespace

namespace {

// "http://host/p?q" -> host "host", target "/p?q"; nothing for a target in another form.
std::optional<std::pair<std::string, std::string>> SplitAbsoluteForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() ||
        !boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
      continue;
    }
    std::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?#");
    std::string host(rest.substr(0, end));
    if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (end == std::string_view::npos) return std::pair{host, std::string("/")};
    std::string origin(rest.substr(end));
    if (origin.front() != '/') origin.insert(0, "/");
    return std::pair{host, origin};
  }
  return std::nullopt;
}

}  // namespace

Request MakeRequest(http::request<http::string_body> message, std::string remote_addr,
                    BodyBuffer body) {
  if (auto absolute = SplitAbsoluteForm(message.target())) {
    message.target(absolute->second);
    if (!absolute->first.empty()) message.set(http::field::host, absolute->first);
  }
  if (body.Empty() && !message.body().empty()) {
    (void)body.Append(message.body());
    std::string().swap(message.body());
  }
  std::vector<std::string> cookies;
  for (auto [it, end] = message.equal_range(http::field::cookie); it != end; ++it) {
    cookies.emplace_back(it->value());
  }
  std::string_view target = message.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  query = query.substr(0, query.find('#'));
  auto decoded = PathUnescape(path);
  std::string path_text = decoded ? *decoded : std::string(path);
  std::string query_text(query);
  return Request{std::move(message),     std::move(body),
                 std::move(remote_addr), std::move(path_text),
                 std::move(query_text),  sessions::Registry(std::move(cookies))};
}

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

bool IsCompressibleType(std::string_view content_type) {
  std::string media = Lower(textutil::Trim(content_type.substr(0, content_type.find(';'))));
  return std::find(kCompressibleTypes.begin(), kCompressibleTypes.end(), media) !=
         kCompressibleTypes.end();
}

Result<std::string> CompressBody(std::string_view data, std::string_view encoding) {
  z_stream zs{};
  int window_bits = encoding == "gzip" ? 15 + 16 : 15;
  if (deflateInit2(&zs, kCompressionLevel, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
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

Handler WithClientAddress(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& req) -> net::awaitable<void> {
    const auto& fields = req.message;
    std::string address;
    if (auto it = fields.find("True-Client-IP"); it != fields.end()) {
      address = std::string(it->value());
    } else if (auto it = fields.find("X-Real-IP"); it != fields.end()) {
      address = std::string(it->value());
    } else if (auto it = fields.find("X-Forwarded-For"); it != fields.end()) {
      std::string_view xff = it->value();
      address = std::string(textutil::Trim(xff.substr(0, xff.find(','))));
    }
    if (!address.empty() && IsIpAddress(address)) req.remote_addr = address;
    co_await next(w, req);
  };
}

Handler WithCompression(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& req) -> net::awaitable<void> {
    std::string encoding =
        ChooseEncoding(JoinedValues(req.message, to_string(http::field::accept_encoding)));
    if (encoding.empty()) {
      co_await next(w, req);
      co_return;
    }
    CompressWriter cw(w, encoding);
    co_await next(cw, req);
    cw.Finish();
  };
}

Handler WithRecovery(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& req) -> net::awaitable<void> {
    std::string what = "unknown exception";
    try {
      co_await next(w, req);
      co_return;
    } catch (const ProxyAbort&) {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::Error("http: panic serving request", {{"error", what}});
    std::ostringstream trace;
    trace << "panic: " << what << "\n" << boost::stacktrace::stacktrace();
    std::cerr << trace.str() << std::flush;
    if (req.message[http::field::connection] == "Upgrade") {
      // The connection may already belong to the handler; nothing can be answered on it.
      throw ProxyAbort();
    }
    w.WriteHeader(500);
  };
}

}  // namespace msup::front
