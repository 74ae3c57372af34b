#include "front/front.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "front/certificates.h"
#include "front/connection.h"
#include "front/tls.h"
#include "platform/descriptors.h"
#include "platform/listen_address.h"
#include "platform/this_process.h"
#include "util/log.h"
#include "util/run_loop.h"

namespace msup::front {
namespace net = boost::asio;
using net::ip::tcp;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// Back-off after a failed accept (for example no free file descriptors).
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
// At the open-file limit, one line says so per this interval, however many connections are
// closed at once meanwhile.
constexpr auto kLimitLogInterval = std::chrono::seconds(10);

bool IsDescriptorShortage(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Completion of a connection's task: a failure that escaped it is logged, never rethrown.
void LogFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    log::Error("http: connection failed", {{"error", CurrentExceptionText()}});
  }
}

std::string AddressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// One event loop of the front: a single-threaded context, its thread, and the state its
// connections share.
class EventLoop {
 public:
  EventLoop(const core::InstanceList& servers, const core::NameRegistry& names,
            const std::string& session_key, std::shared_ptr<SpoolBudget> spool,
            std::shared_ptr<PagePool> page_pool, std::shared_ptr<FrontMetrics> metrics,
            std::shared_ptr<const StatusPages> status, BrowserBounds bounds,
            bool switcher_from_monitor)
      : ioc_(1),
        work_(ioc_.get_executor()),
        state_(std::make_shared<LoopState>(ioc_.get_executor(), servers, names, session_key,
                                           std::move(spool), std::move(page_pool),
                                           std::move(metrics), std::move(status), std::move(bounds),
                                           switcher_from_monitor)) {
    // The services behind sockets and timers hold descriptors of their own (the reactor, its
    // wake-up and timer descriptors), made when a loop first needs them. Made here, at start-up,
    // they never have to be made for a connection: at the open-file limit that failed, and the
    // failure ended the accept loop. The thread's heap is made at once for the same reason.
    { tcp::socket socket(ioc_); }
    { net::steady_timer timer(ioc_); }
    thread_ = std::thread([this] {
      platform::PrepareThreadHeap();
      RunLoop(ioc_, "http: unhandled exception in event loop");
    });
  }
  ~EventLoop() { Stop(); }

  // Stops the loop and waits for its thread; pending tasks stay until the loop is destroyed.
  void Stop() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  net::any_io_executor executor() { return ioc_.get_executor(); }
  const std::shared_ptr<LoopState>& state() const { return state_; }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::shared_ptr<LoopState> state_;
  std::thread thread_;
};

// Whether a socket can move from the event loop of `executor` to another. Windows moves it with
// a call that Wine lacks.
bool SocketsCanMove(const net::any_io_executor& executor) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) return false;
  auto handle = socket.release(ec);
  if (ec) return false;
  tcp::socket adopted(executor);
  adopted.assign(tcp::v4(), handle, ec);  // and closed with it
  return !ec;
}

// Moves an accepted socket to the event loop of `executor`, so that its I/O runs there.
Result<tcp::socket> HandOver(tcp::socket accepted, tcp protocol,
                             const net::any_io_executor& executor) {
  boost::system::error_code ec;
  auto handle = accepted.release(ec);
  if (ec) return Error::FromCode(ec, "release");
  try {
    tcp::socket socket(executor);
    socket.assign(protocol, handle, ec);
    if (!ec) return socket;
  } catch (const boost::system::system_error& failure) {
    ec = failure.code();
  }
  boost::system::error_code ignored;
  accepted.assign(protocol, handle, ignored);  // so that it is closed
  return Error::FromCode(ec, "assign");
}

AdmissionCounter MakeConnectionCounter(const FrontOptions& options) {
  size_t total = options.max_connections;
  if (total == 0) total = DefaultMaxConnections(platform::OpenFileLimit());
  size_t share = options.max_connections_per_address;
  if (share == 0) share = ShareOf(total);
  return AdmissionCounter(total, share);
}

class FrontImpl : public Front {
 public:
  FrontImpl(net::any_io_executor executor, tcp::acceptor acceptor,
            const core::InstanceList& servers, const core::NameRegistry& names,
            FrontOptions options)
      : executor_(executor),
        acceptor_(std::move(acceptor)),
        options_(std::move(options)),
        page_pool_(std::make_shared<PagePool>(PagePoolLimits{.threads = options_.page_threads})),
        connections_(MakeConnectionCounter(options_)) {
    auto spool = std::make_shared<SpoolBudget>(options_.spool_budget, options_.space_probe,
                                               options_.spool_client_share);
    auto metrics = std::make_shared<FrontMetrics>();
    if (options_.tls) {
      certificates_ = std::make_shared<Certificates>(options_.cert_path, options_.key_path);
    }
    auto status = std::make_shared<const StatusPages>(
        servers, names, *metrics, *spool, options_.status_access,
        ControlHooks{options_.control, certificates_});
    BrowserBounds bounds{
        options_.deadlines,
        std::make_shared<AdmissionCounter>(options_.max_handshakes,
                                           ShareOf(options_.max_handshakes)),
        std::make_shared<RefusalLog>(
            "http: too many TLS handshakes under way; closing new connections at once")};
    if (!SocketsCanMove(executor_)) {
      listener_state_ = std::make_shared<LoopState>(
          net::make_strand(executor_), servers, names, options_.session_key, spool, page_pool_,
          metrics, status, bounds, options_.switcher_from_monitor);
      return;
    }
    for (unsigned i = 0; i < std::max(options_.event_loops, 1u); ++i) {
      loops_.push_back(std::make_unique<EventLoop>(servers, names, options_.session_key, spool,
                                                   page_pool_, metrics, status, bounds,
                                                   options_.switcher_from_monitor));
    }
  }

  // The loops share nothing but the page threads, whose finished jobs hand their pages to the
  // loop that asked: the loops stop, then the page threads (while every loop still exists), and
  // only then are the loops destroyed.
  ~FrontImpl() override {
    for (auto& loop : loops_) loop->Stop();
    page_pool_->Stop();
    loops_.clear();
  }

  // At the open-file limit: frees the spare descriptor, accepts the waiting connection and
  // closes it at once (the client sees its connection closed instead of waiting), then takes
  // the spare again. False when there was no spare to free (the caller then backs off).
  bool RefuseOneAtLimit(const boost::system::error_code& ec) {
    if (!spare_.Held()) {
      spare_.Retake();
      return false;
    }
    spare_.Release();
    boost::system::error_code accept_ec, ignored;
    acceptor_.non_blocking(true, ignored);
    tcp::socket refused(executor_);
    acceptor_.accept(refused, accept_ec);  // nothing waiting: would_block, at once
    acceptor_.non_blocking(false, ignored);
    if (!accept_ec) {
      refused.close(ignored);
      ++refused_at_limit_;
    }
    spare_.Retake();
    auto now = std::chrono::steady_clock::now();
    if (now - last_limit_log_ >= kLimitLogInterval) {
      log::Error("http: out of file descriptors; closing new connections at once",
                 {{"error", ec.message()}, {"closed", std::to_string(refused_at_limit_)}});
      last_limit_log_ = now;
      refused_at_limit_ = 0;
    }
    return true;
  }

  std::string Address() const override {
    boost::system::error_code ec;
    return AddressText(acceptor_.local_endpoint(ec));
  }

  net::awaitable<Error> Serve() override {
    if (certificates_) {
      if (auto loaded = certificates_->Load(); !loaded) co_return loaded.error();
      // Renewed in place while the front lives.
      net::co_spawn(executor_, Certificates::Watch(certificates_, options_.certificate_check),
                    net::detached);
    }
    log::Info("http: holding at most this many browser connections",
              {{"connections", std::to_string(connections_.Total())},
               {"per_address", std::to_string(connections_.PerKey())}});
    if (options_.on_serving) options_.on_serving();
    boost::system::error_code ignored;
    auto protocol = acceptor_.local_endpoint(ignored).protocol();
    auto delay = std::chrono::steady_clock::duration::zero();
    for (size_t next = 0;; ++next) {
      // Without loops, connections are accepted onto the listener's strand and served there.
      auto [ec, accepted] = co_await acceptor_.async_accept(
          listener_state_ ? listener_state_->executor : executor_, kAsTuple);
      if (ec) {
        if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
          co_return Error::FromCode(ec, "accept");
        }
        if (IsDescriptorShortage(ec) && RefuseOneAtLimit(ec)) continue;
        delay = delay == delay.zero()
                    ? std::chrono::steady_clock::duration(kAcceptRetryFirst)
                    : std::min<std::chrono::steady_clock::duration>(delay * 2, kAcceptRetryMax);
        log::Error("http: Accept error; retrying", {{"error", ec.message()}});
        net::steady_timer timer(executor_, delay);
        co_await timer.async_wait(kAsTuple);
        continue;
      }
      delay = delay.zero();
      platform::SetNoInherit(accepted);
      auto peer = accepted.remote_endpoint(ignored);
      Admitted admitted{AddressText(peer), ClientKey(peer.address()), {}};
      if (auto refused = connections_.TryTake(admitted.client, admitted.slot);
          refused != AdmissionCounter::Refusal::kNone) {
        // Closed at once: the client sees its connection end instead of waiting.
        accepted.close(ignored);
        if (refused == AdmissionCounter::Refusal::kTotal) {
          over_total_.Refused(fmt::format("{} connections open, the limit", connections_.Total()));
        } else {
          over_share_.Refused(fmt::format("client {} holds {} connections, its share",
                                          admitted.client, connections_.PerKey()));
        }
        continue;
      }
      accepted.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<LoopState> state = listener_state_;
      tcp::socket socket = std::move(accepted);
      if (!state) {
        // The connection moves to the next loop in turn and stays there. (Accepting straight
        // onto a loop would leave a socket of that loop inside the pending accept, which
        // outlives the loops when the front is destroyed.)
        EventLoop& loop = *loops_[next % loops_.size()];
        auto moved = HandOver(std::move(socket), protocol, loop.executor());
        if (!moved) {
          log::Error("http: could not hand over connection",
                     {{"remote", admitted.remote_addr}, {"error", moved.error().message()}});
          continue;
        }
        socket = std::move(*moved);
        state = loop.state();
      }
      auto where = state->executor;
      // The pair in use now: a reload changes it for the connections that follow.
      if (auto context = certificates_ ? certificates_->Current() : nullptr) {
        net::co_spawn(where, ServeHttps(state, context, std::move(socket), std::move(admitted)),
                      LogFailure);
      } else {
        net::co_spawn(where, ServeHttp(state, std::move(socket), std::move(admitted)), LogFailure);
      }
    }
  }

 private:
  net::any_io_executor executor_;
  tcp::acceptor acceptor_;
  FrontOptions options_;
  // The TLS certificate and key; null without TLS.
  std::shared_ptr<Certificates> certificates_;
  // Parses and serialises the pages of every loop (shared with the loops' page steps).
  std::shared_ptr<PagePool> page_pool_;
  // Where sockets cannot move between event loops, the front has no loops of its own: it serves
  // every connection on a strand of the listener's context, so that a socket's operations and
  // their handlers share one context. (Split across two, a Windows context being destroyed
  // waits for the other's pending operations: forever, once that one has stopped.)
  std::shared_ptr<LoopState> listener_state_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  // The browser connections held, in all and per client address (each connection's task gives
  // its slot back when it ends, on its loop).
  AdmissionCounter connections_;
  RefusalLog over_total_{"http: connection limit reached; closing new connections at once"};
  RefusalLog over_share_{
      "http: a client address holds its share of connections; closing its new ones at once"};
  // Kept free for the accept-and-close at the open-file limit (used by Serve's task only).
  platform::SpareDescriptor spare_;
  std::chrono::steady_clock::time_point last_limit_log_{};
  uint64_t refused_at_limit_ = 0;  // connections closed at once since the last line
};

}  // namespace

Result<std::unique_ptr<Front>> Front::Listen(net::any_io_executor executor,
                                             const core::InstanceList& servers,
                                             const core::NameRegistry& names,
                                             FrontOptions options) {
  auto colon = options.hostname.rfind(':');
  if (colon == std::string::npos) {
    return Error::Format("listen tcp {}: missing port in address", options.hostname);
  }
  std::string host = options.hostname.substr(0, colon);
  std::string port = options.hostname.substr(colon + 1);
  // A numeric port must fit 16 bits; the resolver would quietly wrap a larger one around.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Error::Format("listen tcp {}: invalid port {}", options.hostname, port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto results =
      resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error::Format("listen tcp {}: {}", options.hostname, ec ? ec.message() : "no address");
  }
  tcp::acceptor acceptor(executor);
  auto endpoint = results.begin()->endpoint();
  acceptor.open(endpoint.protocol(), ec);
  platform::SetNoInherit(acceptor);
  if (!ec) {
    // The port is this front's alone: a second supervisor on the same address must fail here.
    if (auto rule = platform::SetListenerAddressRule(acceptor); !rule) {
      return Error::Format("listen tcp {}: {}", options.hostname, rule.error().message());
    }
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::Format("listen tcp {}: {}", options.hostname, ec.message());
  return std::unique_ptr<Front>(
      new FrontImpl(executor, std::move(acceptor), servers, names, std::move(options)));
}

}  // namespace msup::front
