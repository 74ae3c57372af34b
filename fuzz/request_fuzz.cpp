// Feeds bytes to the front as a browser connection would: each request is read by the front's
// request parser with its limits and framing checks, split into path, query and cookies, and
// answered by the router (client address, routing, /set-server, the empty instance list's
// answer). The current-server choice is also checked
// against three instances. Several requests may follow one another in the input, as on a
// kept-alive connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.h"
#include "front/page_step.h"
#include "front/reply.h"
#include "front/request.h"
#include "front/request_parser.h"
#include "front/reverse_proxy.h"
#include "front/rewrite/page_pool.h"
#include "front/router.h"
#include "sessions/cookie_store.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace msup;

// Requests read from one input at most, to keep each run short.
constexpr int kMaxRequests = 8;

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "request_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Checks what a browser would act on: a status in range, header values that cannot split the
// answer, and a redirect that stays on the front.
void CheckAnswer(int status, const http::fields& header) {
  if (status < 100 || status > 599) Fail("status", "out of range");
  for (const auto& field : header) {
    std::string_view value = field.value();
    if (value.find_first_of("\r\n") != std::string_view::npos) Fail("header value", value);
  }
  auto location = header.find(http::field::location);
  if (location != header.end()) {
    // Browsers drop tabs and line breaks inside a URL and read '\' like '/'.
    std::string seen;
    for (char c : location->value()) {
      if (c == '\t' || c == '\n' || c == '\r') continue;
      seen += c == '\\' ? '/' : c;
    }
    if (seen.empty() || seen[0] != '/' || (seen.size() > 1 && seen[1] == '/')) {
      Fail("redirect leaves the front", location->value());
    }
  }
}

// The front's state for an input: an empty instance list behind the router, and
// three instance records (never started: their supervising tasks wait on an io_context that
// never runs) for the current-server choice.
struct Fixture {
  Fixture() : store(sessions::NewCookieStore({"fuzz-session-key-0123456789abcdef"})) {
    for (int64_t i = 0; i < 3; ++i) {
      auto server = core::NewServer(
          idle.get_executor(), {i, {}, "http://127.0.0.1:" + std::to_string(9000 + i), 0}, names);
      if (!server) Fail("NewServer", server.error().message());
      three.push_back(*std::move(server));
    }
  }

  net::io_context idle;
  core::NameRegistry names;
  net::io_context run;
  sessions::CookieStore store;
  core::InstanceList none;
  core::InstanceList three;
  std::vector<std::unique_ptr<front::ReverseProxy>> no_proxies;
  core::HealthPolls polls{run.get_executor()};
  // No instance answers here, so no page reaches the pool.
  std::shared_ptr<front::PagePool> page_pool =
      std::make_shared<front::PagePool>(front::PagePoolLimits{.threads = 1});
  front::PageStep no_pages{none, names, page_pool, polls};
  front::FrontRouter empty_router{none, no_proxies, no_pages, store};
  front::FrontRouter three_router{three, no_proxies, no_pages, store};
};

Fixture& State() {
  // Kept for the whole process (reachable, so not a leak).
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// Reads one request from the front of `bytes` as the connection loop does: the header, its
// framing check, then the body; the input's end stands for the browser closing the connection.
// Returns the bytes used, or nothing when no acceptable request could be read.
std::optional<size_t> ReadRequest(std::string_view bytes, front::RequestParser& parser) {
  size_t used = 0;
  bool checked = false;
  while (!parser.is_done()) {
    beast::error_code ec;
    size_t n = parser.put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more || (!ec && n == 0)) {
      if (n > 0 && used < bytes.size()) continue;
      if (!parser.got_some()) return std::nullopt;
      parser.put_eof(ec);
      if (ec) return std::nullopt;
      break;
    }
    if (ec) return std::nullopt;
    if (!checked && parser.is_header_done()) {
      checked = true;
      if (front::Framing(parser.Message())) return std::nullopt;
    }
  }
  if (!checked && front::Framing(parser.Message())) return std::nullopt;
  return used;
}

void Serve(front::RequestParser& parser) {
  Fixture& state = State();
  front::Request req =
      front::MakeRequest(std::move(parser.Message()), "192.0.2.7:40000", std::move(parser.Body()));
  std::optional<front::Reply> reply;
  net::co_spawn(
      state.run, [&]() -> net::awaitable<void> { reply = co_await state.empty_router.Route(req); },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  state.run.run();
  state.run.restart();
  if (!reply) Fail("handler", "did not finish without I/O");
  auto* answer = std::get_if<front::Response>(&*reply);
  if (answer == nullptr) Fail("handler", "no answer without an instance");
  CheckAnswer(answer->status, answer->header);

  http::fields choice;
  auto current = state.three_router.getCurrentServer(req, choice);
  if (current && (*current < 0 || *current >= 3)) Fail("current server", "out of range");
  CheckAnswer(200, choice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < kMaxRequests && !rest.empty(); ++i) {
    front::RequestParser parser;
    auto used = ReadRequest(rest, parser);
    if (!used) break;
    rest.remove_prefix(*used);
    bool keep_alive = parser.keep_alive();
    Serve(parser);
    if (!keep_alive) break;
  }
  return 0;
}
