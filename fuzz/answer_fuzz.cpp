// Feeds bytes to the forwarding proxy as an instance's answer on a connection it then keeps
// alive: the input is sent, in one write, as the answer to a first GET, and every later request,
// on that connection or a fresh one, is answered "ok". Whatever the first answer holds, the
// second GET must get exactly its own answer: bytes of the first may never pass for it, and a
// connection is only reused when nothing of the first answer is left on it. A first answer that
// never completes is cut off after a short while.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/server.h"
#include "front/reply.h"
#include "front/request.h"
#include "front/reverse_proxy.h"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;
using namespace msup;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// Time one input may take; only inputs whose first answer never completes take it all (an input
// cut off by a slow machine is only checked less, never reported).
constexpr auto kInputLimit = std::chrono::milliseconds(20);
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

void Fail(const char* what) {
  std::fprintf(stderr, "answer_fuzz: %s\n", what);
  std::abort();
}

// Answers "ok" to every request on `socket` until it ends; the first request of the first
// connection gets `first` instead.
net::awaitable<void> ServeConnection(tcp::socket socket, std::string first) {
  std::string data;
  for (bool answered_first = first.empty();; answered_first = true) {
    auto [ec, n] =
        co_await net::async_read_until(socket, net::dynamic_buffer(data), "\r\n\r\n", kAsTuple);
    if (ec) co_return;
    data.erase(0, n);  // the proxy's GETs carry no body
    std::string_view answer = answered_first ? kOk : std::string_view(first);
    auto [wec, wn] = co_await net::async_write(socket, net::buffer(answer), kAsTuple);
    if (wec) co_return;
  }
}

net::awaitable<void> ServeInstance(tcp::acceptor& acceptor, std::string first) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), ServeConnection(std::move(socket), std::move(first)),
                  net::detached);
    first.clear();
  }
}

front::Request Get(std::string target) {
  http::request<http::string_body> message(http::verb::get, target, 11);
  message.set(http::field::host, "front.test");
  return front::MakeRequest(std::move(message), "127.0.0.1:5000");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string first(reinterpret_cast<const char*>(data), size);
  if (first.empty()) return 0;  // an empty answer is no input
  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  client::Endpoint target{"127.0.0.1", std::to_string(acceptor.local_endpoint().port())};
  client::IdlePool pool(ioc.get_executor(), front::kInstancePoolLimits);
  auto proxy = std::make_unique<front::ReverseProxy>(pool, target);
  net::co_spawn(ioc, ServeInstance(acceptor, std::move(first)), net::detached);

  bool done = false;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        front::Request one = Get("/first");
        front::InstanceReply reply = co_await proxy->Exchange(one);
        if (std::holds_alternative<front::Upgrade>(reply)) Fail("switch without a request for one");
        front::Request two = Get("/second");
        reply = co_await proxy->Exchange(two);
        auto* answer = std::get_if<front::Response>(&reply);
        if (answer == nullptr) Fail("second answer missing");
        auto text = answer->body.Text();
        if (answer->status != 200 || !text || *text != "ok") Fail("second answer is not its own");
        done = true;
      },
      net::detached);
  auto deadline = std::chrono::steady_clock::now() + kInputLimit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_for(std::chrono::milliseconds(5));
  }
  // Pooled sockets go before their context; pending tasks go with it.
  proxy.reset();
  return 0;
}
