#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "front/connection.h"
#include "front/https_send.h"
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
  TlsStream stream(beast::tcp_stream(std::move(socket)), *context);
  // A client that does not finish its handshake in time is dropped.
  beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, serving::kAsTuple);
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  handshake = {};
  co_await serving::ServeStream(std::move(state), stream, admitted);
}

}  // namespace msup::front
