// The supervisor binary's front over HTTP and HTTPS: instance pages arrive through its listener
// with the server switcher in them, for the instance the browser chose.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "support/supervisor_process.h"
#include "support/test_certificate.h"

namespace msup::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using std::chrono::seconds;

using Response = http::response<http::string_body>;

tcp::endpoint Endpoint(const std::string& hostname) {
  auto colon = hostname.rfind(':');
  return {net::ip::make_address(hostname.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostname.substr(colon + 1)))};
}

// One GET and its answer on an already connected stream, plain or TLS. The references must outlive
// the coroutine, which holds in Get because it blocks until the work ends or times out. Errors
// leave as exceptions and end up in Get's completion handler.
template <class Stream>
net::awaitable<Response> Exchange(Stream& stream, const std::string& host,
                                  const std::string& target) {
  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, host);
  // Get opens a new connection for each request, so the server is told not to keep this one.
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, net::use_awaitable);
  // Bytes read past the end of the answer would stay in this buffer and be lost with it, so a
  // stream serves a single exchange.
  beast::flat_buffer buffer;
  Response response;
  co_await http::async_read(stream, buffer, response, net::use_awaitable);
  co_return response;
}

// GET `target` from the front at `hostname`, over TLS when `tls` (any certificate accepted);
// nullopt, with the reason in `failure`, when no answer came within the bound.
std::optional<Response> Get(const std::string& hostname, bool tls, const std::string& target,
                            std::string& failure) {
  net::io_context ioc;
  ssl::context context(ssl::context::tls_client);
  // The test's certificate is self-signed, so verifying it would fail the handshake.
  context.set_verify_mode(ssl::verify_none);
  std::optional<Response> got;
  // The coroutine and its handler capture locals by reference; they run only inside run_for below,
  // while those locals are alive.
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        beast::tcp_stream stream(co_await net::this_coro::executor);
        // Set once and not renewed, so connect, handshake, write and read share these 20 seconds.
        // The deadline moves along with the stream into the TLS stream.
        stream.expires_after(seconds(20));
        co_await stream.async_connect(Endpoint(hostname), net::use_awaitable);
        if (!tls) {
          got = co_await Exchange(stream, hostname, target);
          co_return;
        }
        beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), context);
        co_await secure.async_handshake(ssl::stream_base::client, net::use_awaitable);
        got = co_await Exchange(secure, hostname, target);
      },
      [&](std::exception_ptr error) {
        // Null means the coroutine returned normally. Otherwise the error becomes text instead of
        // being thrown on, so that the test can poll while the connection is still refused.
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      });
  // Returns early once the exchange is over. The bound is longer than the stream's 20 seconds, so
  // a stalled exchange normally ends with the stream's own timeout message, and the text below is
  // only a fallback.
  ioc.run_for(seconds(30));
  if (!got && failure.empty()) failure = "no answer within the bound";
  return got;
}

// The search resumes one character after each match's start, so overlapping matches count: "aa" is
// found twice in "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(Front, ServesInstancePagesWithTheSwitcherOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    WorkFolderOptions options;
    options.servers = 2;
    // The test writes config.yml itself, because the TLS variant names certificate files whose
    // paths exist only once the folder does.
    options.write_config_yml = false;
    WorkFolder folder(options);
    if (tls) {
      auto cert = folder.path() / "cert.pem";
      auto key = folder.path() / "key.pem";
      auto made = WriteSelfSignedCertificate(cert, key);
      ASSERT_TRUE(made) << made.error().message();
      folder.Write("config.yml", TlsConfigYml(folder.HttpHostname(), cert, key));
    } else {
      folder.Write("config.yml", DefaultConfigYml(folder.HttpHostname()));
    }
    SupervisorProcess supervisor(folder.path());
    ASSERT_TRUE(supervisor.WaitForStartUp(seconds(60))) << supervisor.Log();

    // Instance 0 by default, instance 1 once chosen: the chosen one is marked in the switcher.
    for (int chosen : {0, 1}) {
      SCOPED_TRACE(chosen);
      std::string failure;
      std::optional<Response> page;
      // The front starts listening right after its start-up line.
      WaitUntil(
          [&] {
            // Get does not clear the text, so without this a message from an earlier attempt could
            // be reported for a later one.
            failure.clear();
            // No cookies are carried between requests, so the choice of instance rests on this
            // query alone.
            page = Get(folder.HttpHostname(), tls, chosen == 0 ? "/" : "/?server=1", failure);
            return page.has_value();
          },
          seconds(20));
      ASSERT_TRUE(page) << failure << "\n" << supervisor.Log();
      EXPECT_EQ(page->result_int(), 200) << page->body();
      EXPECT_NE(std::string(page->base()[http::field::content_type]).find("text/html"),
                std::string::npos);
      const std::string& body = page->body();
      // One menu with two entries, one for each of the two servers.
      EXPECT_EQ(CountOf(body, "dropdown-menu-right multiserver-dropdown\""), 1) << body;
      EXPECT_EQ(CountOf(body, R"(<a class="multiserver)"), 2) << body;
      // Mark and link are matched as one string, so the mark must sit on the chosen server's own
      // entry. The "&amp;" ends the number: server=1 would not match server=10.
      EXPECT_EQ(CountOf(body, " border-success\" href=\"/set-server?server=" +
                                  std::to_string(chosen) + "&amp;"),
                1)
          << body;
    }
  }
}

}  // namespace
}  // namespace msup::testing
