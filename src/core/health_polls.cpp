#include "core/health_polls.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

namespace msup::core {

namespace net = boost::asio;

namespace {

// One poll under way and the callers waiting for it. `done` never expires: it is cancelled
// when the result is in, which wakes every waiter.
struct Flight {
  explicit Flight(const net::any_io_executor& executor)
      : done(executor, std::chrono::steady_clock::time_point::max()) {}
  std::optional<Result<HealthCheckResponse>> result;
  net::steady_timer done;
};

}  // namespace

struct HealthPolls::Impl {
  Impl(net::any_io_executor ex, std::chrono::steady_clock::duration poll_limit)
      : executor(ex), limit(poll_limit), pool(ex, kHealthPoolLimits) {}

  const net::any_io_executor executor;
  const std::chrono::steady_clock::duration limit;
  client::IdlePool pool;
  // The polls under way, by instance. A poll leaves the table as soon as it ends, before its
  // waiters wake, so nobody joins a poll that has already answered.
  std::unordered_map<const Server*, std::shared_ptr<Flight>> flights;
};

namespace {

net::awaitable<void> Fly(std::shared_ptr<HealthPolls::Impl> impl, const Server* server,
                         std::shared_ptr<Flight> flight) {
  std::optional<Result<HealthCheckResponse>> result;
  try {
    result.emplace(co_await server->Healthcheck(&impl->pool, impl->limit));
  } catch (const std::exception& e) {
    result.emplace(Error::Format("health check of server {}: {}", server->Number, e.what()));
  }
  auto entry = impl->flights.find(server);
  if (entry != impl->flights.end() && entry->second == flight) impl->flights.erase(entry);
  flight->result = std::move(result);
  flight->done.cancel();
}

// The poll of `server` under way on the loop, or a new one started there.
std::shared_ptr<Flight> Join(const std::shared_ptr<HealthPolls::Impl>& impl, const Server& server) {
  auto& slot = impl->flights[&server];
  if (slot) return slot;
  slot = std::make_shared<Flight>(impl->executor);
  // Started detached, so that the poll ends (and its connection goes back to the pool) even
  // when the page that started it is gone.
  net::co_spawn(impl->executor, Fly(impl, &server, slot), net::detached);
  return slot;
}

}  // namespace

HealthPolls::HealthPolls(net::any_io_executor executor, std::chrono::steady_clock::duration limit)
    : impl_(std::make_shared<Impl>(std::move(executor), limit)) {}

HealthPolls::~HealthPolls() = default;

net::awaitable<std::vector<Result<HealthCheckResponse>>> HealthPolls::PollAll(
    const InstanceList& servers) {
  auto impl = impl_;
  std::vector<std::shared_ptr<Flight>> flights;
  flights.reserve(servers.size());
  for (const auto& server : servers) flights.push_back(Join(impl, *server));
  // All polls run from here on; waiting for them in list order takes as long as the slowest.
  std::vector<Result<HealthCheckResponse>> results;
  results.reserve(flights.size());
  for (size_t k = 0; k < flights.size(); ++k) {
    Flight& flight = *flights[k];
    if (!flight.result) co_await flight.done.async_wait(net::as_tuple(net::use_awaitable));
    if (flight.result) {
      results.push_back(*flight.result);
    } else {
      // The wait itself was cancelled: this caller stops waiting, the poll goes on.
      results.push_back(
          Error::Format("health check of server {}: wait cancelled", servers[k]->Number));
    }
  }
  co_return results;
}

size_t HealthPolls::UnderWay() const { return impl_->flights.size(); }

size_t HealthPolls::IdleConnections() const { return impl_->pool.IdleCount(); }

}  // namespace msup::core
