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
#include "front/page_step.h"
#include "front/reverse_proxy.h"
#include "front/router.h"
#include "front/spool_budget.h"
#include "front/status/front_metrics.h"
#include "front/status_pages.h"
#include "sessions/cookie_store.h"

namespace msup::front {

// What the connections of one event loop share, used by that loop's tasks only: a proxy per
// instance (with its connection pool), the health polls of the switcher (with their kept-alive
// connections), the page step (with the pool of page threads that all loops share), the router
// and the session store; and what every loop shares: the front's temporary-file budget, its
// counters and its status pages.
struct LoopState {
  LoopState(boost::asio::any_io_executor executor, const core::InstanceList& servers,
            const core::NameRegistry& names, const std::string& session_key,
            std::shared_ptr<SpoolBudget> spool, std::shared_ptr<PagePool> page_pool,
            std::shared_ptr<FrontMetrics> metrics, std::shared_ptr<const StatusPages> status,
            bool switcher_from_monitor = false);
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  boost::asio::any_io_executor executor;  // where the loop's connections run
  // Counts the bodies of this loop's requests and answers (kept alive here for as long as a
  // connection task holds this state).
  std::shared_ptr<SpoolBudget> spool;
  std::shared_ptr<FrontMetrics> metrics;
  std::shared_ptr<const StatusPages> status;
  sessions::CookieStore store;
  std::vector<std::unique_ptr<ReverseProxy>> proxies;
  core::HealthPolls health_polls;
  PageStep pages;
  FrontRouter router;
};

// Serves the requests of a plain HTTP connection until it closes; the socket's executor is
// the loop of `state`.
boost::asio::awaitable<void> ServeHttp(std::shared_ptr<LoopState> state,
                                       boost::asio::ip::tcp::socket socket,
                                       std::string remote_addr);

// The same over TLS: the handshake first (bounded), then the requests.
boost::asio::awaitable<void> ServeHttps(std::shared_ptr<LoopState> state,
                                        std::shared_ptr<boost::asio::ssl::context> context,
                                        boost::asio::ip::tcp::socket socket,
                                        std::string remote_addr);

}  // namespace msup::front
