// Server::Healthcheck: one poll of an instance, recorded in its status as it ends.

#include <chrono>
#include <optional>
#include <utility>

#include "core/healthcheck.h"
#include "core/server.h"
#include "core/server_state.h"

namespace msup::core {

namespace net = boost::asio;

namespace {

// Runs on whichever loop polls, so it reads nothing that only the supervising task may touch.
net::awaitable<Result<HealthCheckResponse>> PollAndRecord(
    std::shared_ptr<Server::State> state, NameRegistry& names, client::IdlePool* pool,
    std::chrono::steady_clock::duration limit) {
  HealthPollRecord record;
  record.at = WallClock::now();
  const auto began = std::chrono::steady_clock::now();
  // A named awaitable: g++ 12 destroys some temporaries of a co_await expression twice.
  auto poll = core::Healthcheck(state->settings.proxy_address, names, pool, limit);
  Result<HealthCheckResponse> result = co_await std::move(poll);
  record.latency = std::chrono::steady_clock::now() - began;
  record.answered = result.has_value();
  if (result) {
    record.ok = result->OK;
    record.server_id = result->ServerID;
    record.answer = std::make_shared<const HealthCheckResponse>(*result);
  } else {
    record.error = result.error().message();
  }
  const std::string error = result ? "the health check did not answer OK" : record.error;
  switch (state->status.Polled(std::move(record))) {
    case HealthChange::kLost:
      state->Report(SupervisionEventKind::kUnhealthy, "", error, 0);
      break;
    case HealthChange::kRegained:
      state->Report(SupervisionEventKind::kRecovered, "", "", 0, true);
      break;
    case HealthChange::kNone:
      break;
  }
  co_return result;
}

}  // namespace

net::awaitable<Result<HealthCheckResponse>> Server::Healthcheck(
    client::IdlePool* pool, std::chrono::steady_clock::duration limit) const {
  return PollAndRecord(state_, names_, pool, limit);
}

}  // namespace msup::core
