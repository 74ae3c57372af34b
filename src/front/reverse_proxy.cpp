#include "front/reverse_proxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "front/middleware.h"
#include "front/response_buffer.h"
#include "front/rewrite/page_rewriter.h"
#include "platform/descriptors.h"
#include "util/log.h"
#include "util/text.h"

namespace msup::front {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kCopyChunk = 16 * 1024;
// The only answers that are rewritten carry exactly this first Content-Type value.
constexpr std::string_view kRewrittenType = "text/html; charset=utf-8";

// Headers that belong to one connection and are never passed on.
constexpr std::array<http::field, 9> kHopHeaders = {
    http::field::connection,
    http::field::proxy_connection,
    http::field::keep_alive,
    http::field::proxy_authenticate,
    http::field::proxy_authorization,
    http::field::te,
    http::field::trailer,
    http::field::transfer_encoding,
    http::field::upgrade,
};

// True when a comma-separated value of any `name` header holds `token` (letter case ignored).
bool HasToken(const http::fields& fields, http::field name, std::string_view token) {
  bool found = false;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    textutil::ForEachListItem(it->value(), [&](std::string_view item) {
      found = found || textutil::EqualFold(item, token);
    });
  }
  return found;
}

// The protocol a request or answer asks to switch to, or "" without Connection: Upgrade.
std::string UpgradeType(const http::fields& fields) {
  if (!HasToken(fields, http::field::connection, "upgrade")) return "";
  return std::string(fields[http::field::upgrade]);
}

void RemoveHopByHop(http::fields& fields) {
  std::vector<std::string> listed;
  for (auto [it, end] = fields.equal_range(http::field::connection); it != end; ++it) {
    textutil::ForEachListItem(it->value(),
                              [&](std::string_view name) { listed.emplace_back(name); });
  }
  for (const auto& name : listed) fields.erase(name);
  for (auto name : kHopHeaders) fields.erase(name);
}

// The address part of "host:port" / "[v6]:port", or nothing when `addr` is not in that form.
std::optional<std::string> SplitHost(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    return std::string(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// Origin form of a request target: "http://h/p?q" becomes "/p?q".
std::string OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        textutil::EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos) return "/";
      if (rest[slash] == '?') return "/" + std::string(rest.substr(slash));
      return std::string(rest.substr(slash));
    }
  }
  return std::string(target);
}

struct Conn {
  explicit Conn(net::any_io_executor executor) : stream(std::move(executor)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

using ResponseParser = http::response_parser<http::buffer_body>;

// Reads the rest of an answer's body into `body`, piece by piece; nothing is reserved from a
// declared length.
net::awaitable<beast::error_code> ReadBody(Conn& conn, ResponseParser& parser, BodyBuffer& body) {
  std::string chunk(kBodyChunk, '\0');
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(conn.stream, conn.buffer, parser, kAsTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    size_t got = chunk.size() - parser.get().body().size;
    if (auto kept = body.Append(std::string_view(chunk.data(), got)); !kept) {
      co_return boost::system::errc::make_error_code(boost::system::errc::io_error);
    }
  }
  co_return beast::error_code{};
}

}  // namespace

struct ReverseProxy::Pool {
  explicit Pool(net::any_io_executor executor) : executor(std::move(executor)) {}
  net::any_io_executor executor;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // Guarded by mu.

  std::unique_ptr<Conn> Take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return nullptr;
    auto conn = std::move(idle.back());
    idle.pop_back();
    return conn;
  }
  void Put(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleConnsPerInstance) idle.push_back(std::move(conn));
  }
};

ReverseProxy::ReverseProxy(net::any_io_executor executor, int64_t number, core::Endpoint target,
                           const core::InstanceList& servers, const core::NameRegistry& names)
    : number_(number),
      target_(std::move(target)),
      servers_(servers),
      names_(names),
      pool_(std::make_shared<Pool>(std::move(executor))) {}

ReverseProxy::~ReverseProxy() = default;

size_t ReverseProxy::IdleConnections() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

namespace {

void ProxyError(ResponseWriter& w, std::string_view error) {
  log::Error("http: proxy error", {{"error", error}});
  w.WriteHeader(static_cast<int>(http::status::bad_gateway));
}

using OutgoingHeader = http::request<http::empty_body>;

OutgoingHeader OutgoingRequest(const Request& req, const core::Endpoint& target) {
  OutgoingHeader out(req.message.base());
  out.version(11);
  out.target(OriginForm(req.message.target()));
  std::string upgrade = UpgradeType(req.message);
  bool te_trailers = HasToken(req.message, http::field::te, "trailers");
  RemoveHopByHop(out);
  if (!upgrade.empty()) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, upgrade);
  }
  if (te_trailers) out.set(http::field::te, "trailers");
  // The body was read whole; it is sent as is.
  if (textutil::EqualFold(out[http::field::expect], "100-continue")) out.erase(http::field::expect);

  std::string host(req.message[http::field::host]);
  out.insert("X-Forwarded-Host", host);
  out.insert("X-Origin-Host", target.HostPort());
  out.insert(http::field::accept_encoding, "identity");
  if (host.empty()) out.set(http::field::host, target.HostPort());

  if (auto client = SplitHost(req.remote_addr)) {
    std::string forwarded;
    for (auto [it, end] = out.equal_range("X-Forwarded-For"); it != end; ++it) {
      forwarded += std::string(it->value()) + ", ";
    }
    out.set("X-Forwarded-For", forwarded + *client);
  }
  // The body was read whole; it goes out with its length, as a string body would.
  auto method = out.method();
  if (req.body.Size() > 0 || method == http::verb::post || method == http::verb::put ||
      method == http::verb::patch) {
    out.content_length(req.body.Size());
  } else {
    out.erase(http::field::content_length);
  }
  return out;
}

net::awaitable<Result<std::unique_ptr<Conn>>> Dial(net::any_io_executor executor,
                                                   const core::Endpoint& target) {
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(target.host, target.port, kAsTuple);
  if (rec) co_return Error::Format("dial tcp {}: {}", target.HostPort(), rec.message());
  auto conn = std::make_unique<Conn>(executor);
  auto [ec, endpoint] = co_await conn->stream.async_connect(results, kAsTuple);
  if (ec) co_return Error::Format("dial tcp {}: {}", target.HostPort(), ec.message());
  platform::SetNoInherit(conn->stream.socket());
  beast::error_code ignored;
  conn->stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return conn;
}

// Copies bytes between the two ends until one of them fails or closes; then closes both, so
// the copy in the other direction ends as well. Both copies run on the calling strand.
struct Tunnel {
  HijackedConn* browser;
  Conn* backend;
  int running = 2;
  net::steady_timer done;

  void Close() {
    beast::error_code ignored;
    backend->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    backend->stream.socket().close(ignored);
    browser->Close();
  }
  void Finished() {
    Close();
    if (--running == 0) done.cancel();
  }
};

net::awaitable<void> CopyToBackend(std::shared_ptr<Tunnel> tunnel) {
  std::array<char, kCopyChunk> chunk;
  try {
    for (;;) {
      auto [ec, n] = co_await tunnel->browser->ReadSome(net::buffer(chunk));
      if (n > 0) {
        auto [wec, written] = co_await net::async_write(tunnel->backend->stream,
                                                        net::buffer(chunk.data(), n), kAsTuple);
        if (wec) break;
      }
      if (ec) break;
    }
  } catch (const std::exception& e) {
    log::Error("http: tunnel failed", {{"error", e.what()}});
  }
  tunnel->Finished();
}

net::awaitable<void> CopyToBrowser(std::shared_ptr<Tunnel> tunnel) {
  std::array<char, kCopyChunk> chunk;
  try {
    for (;;) {
      auto [ec, n] = co_await tunnel->backend->stream.async_read_some(net::buffer(chunk), kAsTuple);
      if (n > 0) {
        if (auto wec = co_await tunnel->browser->WriteAll(net::buffer(chunk.data(), n))) break;
      }
      if (ec) break;
    }
  } catch (const std::exception& e) {
    log::Error("http: tunnel failed", {{"error", e.what()}});
  }
  tunnel->Finished();
}

// Completes a protocol switch that the instance accepted with 101.
net::awaitable<void> SwitchProtocols(ResponseWriter& w, std::string_view requested,
                                     std::unique_ptr<Conn> backend, ResponseParser& parser) {
  auto& res = parser.get();
  std::string offered = UpgradeType(res);
  if (!textutil::EqualFold(offered, requested)) {
    ProxyError(w, fmt::format("backend tried to switch protocol \"{}\" when \"{}\" was requested",
                              offered, requested));
    co_return;
  }
  auto hijacked = w.Hijack();
  if (!hijacked) {
    ProxyError(w, fmt::format("can't switch protocols: {}", hijacked.error().message()));
    co_return;
  }
  HijackedConn* browser = *hijacked;
  for (const auto& field : res) w.Header().insert(field.name_string(), field.value());
  std::string head_text = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& field : w.Header()) {
    head_text += fmt::format("{}: {}\r\n", std::string_view(field.name_string()),
                             std::string_view(field.value()));
  }
  head_text += "\r\n";
  if (co_await browser->WriteAll(net::buffer(head_text))) co_return;
  // Bytes that arrived with the 101 belong to the new protocol.
  if (backend->buffer.size() > 0) {
    std::string early = beast::buffers_to_string(backend->buffer.data());
    backend->buffer.consume(backend->buffer.size());
    if (co_await browser->WriteAll(net::buffer(early))) co_return;
  }
  if (!browser->buffered.empty()) {
    std::string early = std::move(browser->buffered);
    browser->buffered.clear();
    auto [ec, n] = co_await net::async_write(backend->stream, net::buffer(early), kAsTuple);
    if (ec) co_return;
  }
  auto executor = co_await net::this_coro::executor;
  auto tunnel =
      std::make_shared<Tunnel>(Tunnel{browser, backend.get(), 2, net::steady_timer(executor)});
  tunnel->done.expires_at(net::steady_timer::time_point::max());
  net::co_spawn(executor, CopyToBackend(tunnel), net::detached);
  net::co_spawn(executor, CopyToBrowser(tunnel), net::detached);
  while (tunnel->running > 0) co_await tunnel->done.async_wait(kAsTuple);
}

}  // namespace

net::awaitable<void> ReverseProxy::Forward(ResponseWriter& w, const Request& req) {
  auto out = OutgoingRequest(req, target_);
  std::string requested_upgrade = UpgradeType(out);
  bool head = req.message.method() == http::verb::head;

  std::unique_ptr<Conn> conn;
  std::optional<ResponseParser> parser;
  for (int attempt = 0;; ++attempt) {
    conn = attempt == 0 ? pool_->Take() : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await Dial(pool_->executor, target_);
      if (!dialed) co_return ProxyError(w, dialed.error().message());
      conn = std::move(*dialed);
    }
    beast::error_code wec;
    {
      http::request_serializer<http::empty_body> serializer(out);
      std::tie(wec, std::ignore) =
          co_await http::async_write_header(conn->stream, serializer, kAsTuple);
    }
    if (!wec) wec = co_await SendBody(conn->stream, req.body, false);
    if (wec) {
      if (reused) continue;  // an idle connection the instance had closed
      co_return ProxyError(w, wec.message());
    }
    beast::error_code rec;
    for (;;) {
      parser.emplace();
      parser->body_limit(boost::none);
      if (head) parser->skip(true);
      std::tie(rec, std::ignore) =
          co_await http::async_read_header(conn->stream, conn->buffer, *parser, kAsTuple);
      if (rec) break;
      int status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;  // skip interim answers
    }
    if (rec) {
      if (reused && !parser->got_some() && conn->buffer.size() == 0) continue;
      co_return ProxyError(w, rec.message());
    }
    break;
  }

  if (parser->get().result() == http::status::switching_protocols) {
    co_await SwitchProtocols(w, requested_upgrade, std::move(conn), *parser);
    co_return;
  }

  auto& res = parser->get();
  int status = res.result_int();
  // Answers that carry no body (to HEAD, 204, 304) pass unchanged.
  bool bodiless = head || status == 204 || status == 304;
  bool rewrite = !bodiless && status >= 200 && status < 400 &&
                 res[http::field::content_type] == kRewrittenType;
  BodyBuffer body;
  if (!parser->is_done()) {
    if (auto ec = co_await ReadBody(*conn, *parser, body)) {
      // The page rewrite reads the body before anything is passed on, so its failure is an
      // ordinary proxy error; any other answer breaks off after its status.
      if (rewrite) co_return ProxyError(w, ec.message());
      throw ProxyAbort();
    }
  }
  // A connection goes back to the pool only when nothing of this exchange is left on it.
  if (parser->keep_alive() && conn->buffer.size() == 0) pool_->Put(std::move(conn));

  http::response_header<> answer(std::move(parser->get().base()));
  parser.reset();
  RemoveHopByHop(answer);
  if (rewrite) {
    auto text = body.Text();
    if (!text) co_return ProxyError(w, text.error().message());
    body = BodyBuffer();
    auto page = co_await RewritePage(std::move(*text), number_, req.path, servers_, names_);
    if (!page) co_return ProxyError(w, page.error().message());
    answer.set(http::field::content_length, std::to_string(page->size()));
    auto& header = w.Header();
    for (const auto& field : answer) header.insert(field.name_string(), field.value());
    w.WriteHeader(status);
    w.Write(*page);
    co_return;
  }
  auto& header = w.Header();
  for (const auto& field : answer) header.insert(field.name_string(), field.value());
  w.WriteHeader(status);
  if (!body.Empty()) w.WriteBody(std::move(body));
}

}  // namespace msup::front
