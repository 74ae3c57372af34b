#pragma once
// The health polls that the pages of one event loop wait for.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "core/healthcheck.h"
#include "core/server.h"
#include "util/error.h"

namespace msup::core {

// A page poll may take at most this long. A healthy instance answers on loopback within
// milliseconds, and even a busy one well within a second; a stopped one refuses at once. Only
// an instance that accepts and never answers reaches the bound, and every page shown while it
// hangs waits that long for its switcher.
constexpr auto kPagePollTimeout = std::chrono::seconds(2);

// The health polls of one event loop and its kept-alive connections to the instances. Used
// only on that loop (the executor given here): nothing in it is shared with another thread.
// A poll of an instance that is under way on the loop is joined rather than started again; a
// finished poll's answer is never handed to a later caller.
class HealthPolls {
 public:
  explicit HealthPolls(boost::asio::any_io_executor executor,
                       std::chrono::steady_clock::duration limit = kPagePollTimeout);
  ~HealthPolls();
  HealthPolls(const HealthPolls&) = delete;
  HealthPolls& operator=(const HealthPolls&) = delete;

  // Polls every instance of `servers` at once (each bounded by the limit) and gives every
  // result, in list order, once all polls have ended; every successful one has then recorded
  // its instance's name. Must be awaited on the loop's executor; `servers` must outlive the
  // polls, which end within the limit even when the caller is gone.
  boost::asio::awaitable<std::vector<Result<HealthCheckResponse>>> PollAll(
      const InstanceList& servers);

  // Polls that are under way right now.
  size_t UnderWay() const;
  // Idle kept-alive connections right now.
  size_t IdleConnections() const;

  struct Impl;

 private:
  // Shared with the polls under way, which may outlive this handle.
  std::shared_ptr<Impl> impl_;
};

}  // namespace msup::core
