// Temporary: replaced by the real front.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "front/front.h"

namespace msup::front {
namespace {
// Binds and listens but never accepts, so clients' connections wait in the system's backlog.
// Keeping the acceptor as a member holds the port for the object's lifetime.
class StubFront : public Front {
 public:
  StubFront(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  boost::asio::awaitable<Error> Serve() override {
    // The wait lasts 8760 hours (24 * 365); only then does the caller get the error.
    boost::asio::steady_timer timer(acceptor_.get_executor(), std::chrono::hours(24 * 365));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Error::Format("stopped");
  }
  boost::asio::ip::tcp::acceptor acceptor_;
};
}  // namespace

Result<std::unique_ptr<Front>> Front::Listen(boost::asio::any_io_executor executor,
                                             const core::InstanceList&, FrontOptions options) {
  namespace net = boost::asio;
  // The last colon separates the port, so "localhost:8080" gives "localhost" and "8080". Without a
  // colon, substr(0, npos) makes the whole text the host and the port is empty.
  auto colon = options.hostname.rfind(':');
  std::string host = options.hostname.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : options.hostname.substr(colon + 1);
  boost::system::error_code ec;
  net::ip::tcp::resolver resolver(executor);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, ec);
  if (ec) return Error::Format("listen tcp {}: {}", options.hostname, ec.message());
  net::ip::tcp::acceptor acceptor(executor);
  auto endpoint = results.begin()->endpoint();
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while `ec` is clear, so the first failure is the one reported.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::Format("listen tcp {}: {}", options.hostname, ec.message());
  return std::unique_ptr<Front>(new StubFront(std::move(acceptor)));
}
}  // namespace msup::front
