#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "front/connection.h"
#include "front/https_send.h"
#include "front/plain_http_on_tls.h"
#include "front/serve_requests.h"

namespace msup::front {
namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

namespace {

// Time a TLS client has to complete its handshake.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

}  // namespace

net::awaitable<void> ServeHttps(std::shared_ptr<LoopState> state,
                                std::shared_ptr<net::ssl::context> context, tcp::socket socket,
                                Admitted admitted) {
  AdmissionCounter::Slot handshake;
  auto refused = state->bounds.handshakes->TryTake(admitted.client, handshake);
  if (refused != AdmissionCounter::Refusal::kNone) {
    state->bounds.handshake_refusals->Refused(
        refused == AdmissionCounter::Refusal::kTotal
            ? fmt::format("{} handshakes under way, the limit", state->bounds.handshakes->Total())
            : fmt::format("client {} has {} handshakes under way, its share", admitted.client,
                          state->bounds.handshakes->PerKey()));
    beast::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  beast::tcp_stream plain(std::move(socket));
  // A client that does not finish its handshake in time is dropped.
  plain.expires_after(kHandshakeLimit);
  // A browser that speaks plain HTTP to this port is told so, rather than cut off.
  beast::flat_buffer hello;
  auto [detect_ec, tls] = co_await beast::async_detect_ssl(plain, hello, serving::kAsTuple);
  if (detect_ec) co_return;
  if (!tls) {
    co_await AnswerPlainHttpOnTls(plain, hello);
    state->metrics->RequestServed(static_cast<int>(beast::http::status::bad_request), {});
    co_return;
  }
  TlsStream stream(std::move(plain), *context);
  auto [ec, used] = co_await stream.async_handshake(net::ssl::stream_base::server, hello.data(),
                                                    serving::kAsTuple);
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  handshake = {};
  co_await serving::ServeStream(std::move(state), stream, admitted);
}

}  // namespace msup::front
