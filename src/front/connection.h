#pragma once
// One browser connection, from its first byte to its close: each request is read (with the
// front's limits), answered by the router and sent; a protocol switch becomes a tunnel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/health_polls.h"
#include "core/name_registry.h"
#include "core/server.h"
#include "front/client_limits.h"
#include "front/page_step.h"
#include "front/reverse_proxy.h"
#include "front/router.h"
#include "front/spool_budget.h"
#include "front/status/front_metrics.h"
#include "front/status_pages.h"
#include "sessions/cookie_store.h"

namespace msup::front {

// What bounds each browser, shared by every loop: its deadlines, and the TLS handshakes under
// way (in all and per client address) with the line that says when some were refused.
struct BrowserBounds {
  ReadDeadlines deadlines;
  std::shared_ptr<AdmissionCounter> handshakes;
  std::shared_ptr<RefusalLog> handshake_refusals;
};

// What the connections of one event loop share, used by that loop's tasks only: a proxy per
// instance (with the loop's idle connections to the instances), the health polls of the switcher
// (with their kept-alive connections), the page step (with the pool of page threads that all loops
// share), the router and the session store; and what every loop shares: the front's temporary-file
// budget, its counters, its status pages and the bounds of each browser.
struct LoopState {
  LoopState(boost::asio::any_io_executor executor, const core::InstanceList& servers,
            const core::NameRegistry& names, const std::string& session_key,
            std::shared_ptr<SpoolBudget> spool, std::shared_ptr<PagePool> page_pool,
            std::shared_ptr<FrontMetrics> metrics, std::shared_ptr<const StatusPages> status,
            BrowserBounds bounds, bool switcher_from_monitor = false);
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  boost::asio::any_io_executor executor;  // where the loop's connections run
  // Counts the bodies of this loop's requests and answers (kept alive here for as long as a
  // connection task holds this state).
  std::shared_ptr<SpoolBudget> spool;
  BrowserBounds bounds;
  std::shared_ptr<FrontMetrics> metrics;
  std::shared_ptr<const StatusPages> status;
  sessions::CookieStore store;
  // Declared before the proxies that keep their idle connections here.
  client::IdlePool instance_connections;
  std::vector<std::unique_ptr<ReverseProxy>> proxies;
  core::HealthPolls health_polls;
  PageStep pages;
  FrontRouter router;
};

// A browser connection as the listener admitted it: the peer's "ip:port", the key its client
// address is counted under (ClientKey), and its place among the front's connections, given
// back when the connection ends.
struct Admitted {
  std::string remote_addr;
  std::string client;
  AdmissionCounter::Slot slot;
};

// Serves the requests of a plain HTTP connection until it closes; the socket's executor is
// the loop of `state`. Each request must come within the deadlines of state.bounds.
boost::asio::awaitable<void> ServeHttp(std::shared_ptr<LoopState> state,
                                       boost::asio::ip::tcp::socket socket, Admitted admitted);

// The same over TLS: the handshake first (bounded, and closed at once when the handshakes
// under way are at their limit), then the requests.
boost::asio::awaitable<void> ServeHttps(std::shared_ptr<LoopState> state,
                                        std::shared_ptr<boost::asio::ssl::context> context,
                                        boost::asio::ip::tcp::socket socket, Admitted admitted);

}  // namespace msup::front
