#include "front/tunnel.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <memory>

#include "util/log.h"

namespace msup::front {
namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kCopyChunk = 16 * 1024;

// The two copies of one tunnel; both run on the calling strand. The first to end closes both
// ends, so the other ends as well.
struct Tunnel {
  HijackedConn* browser;
  client::Connection* instance;
  int running = 2;
  net::steady_timer done;

  void Close() {
    beast::error_code ignored;
    instance->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    instance->stream.socket().close(ignored);
    browser->Close();
  }
  void Finished() {
    Close();
    if (--running == 0) done.cancel();
  }
};

net::awaitable<void> CopyToInstance(std::shared_ptr<Tunnel> tunnel) {
  std::array<char, kCopyChunk> chunk;
  try {
    for (;;) {
      auto [ec, n] = co_await tunnel->browser->ReadSome(net::buffer(chunk));
      if (n > 0) {
        auto [wec, written] = co_await net::async_write(tunnel->instance->stream,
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
      auto [ec, n] =
          co_await tunnel->instance->stream.async_read_some(net::buffer(chunk), kAsTuple);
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

}  // namespace

net::awaitable<void> RunTunnel(HijackedConn& browser, Upgrade upgrade) {
  auto& instance = *upgrade.instance;
  std::string head_text = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& field : upgrade.header) {
    head_text += fmt::format("{}: {}\r\n", std::string_view(field.name_string()),
                             std::string_view(field.value()));
  }
  head_text += "\r\n";
  if (co_await browser.WriteAll(net::buffer(head_text))) co_return;
  // Bytes that arrived with the 101 belong to the new protocol.
  if (instance.buffer.size() > 0) {
    std::string early = beast::buffers_to_string(instance.buffer.data());
    instance.buffer.consume(instance.buffer.size());
    if (co_await browser.WriteAll(net::buffer(early))) co_return;
  }
  if (!browser.buffered.empty()) {
    std::string early = std::move(browser.buffered);
    browser.buffered.clear();
    auto [ec, n] = co_await net::async_write(instance.stream, net::buffer(early), kAsTuple);
    if (ec) co_return;
  }
  auto executor = co_await net::this_coro::executor;
  auto tunnel =
      std::make_shared<Tunnel>(Tunnel{&browser, &instance, 2, net::steady_timer(executor)});
  tunnel->done.expires_at(net::steady_timer::time_point::max());
  net::co_spawn(executor, CopyToInstance(tunnel), net::detached);
  net::co_spawn(executor, CopyToBrowser(tunnel), net::detached);
  while (tunnel->running > 0) co_await tunnel->done.async_wait(kAsTuple);
}

}  // namespace msup::front
