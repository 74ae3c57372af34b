#pragma once
// Kept-alive connections to the instances' health checks, for the polls of one event loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace msup::core {

// The idle connections of one event loop, per instance address ("host:port"). Every connection
// in it was opened on that loop and is used only there: the pool is not safe for use from
// another thread, and its executor is the loop's.
//
// An idle connection is watched while it waits (a wait for readability is armed on it): any
// byte or the end of the stream means the instance is out of step with it, and it is closed at
// once. A connection is handed out only when a non-blocking peek finds it still quiet.
class HealthConnectionPool {
 public:
  // Enough for the polls that one loop has under way at once to one instance: the polls of an
  // instance are shared while under way, so one is the usual count.
  static constexpr size_t kDefaultMaxIdle = 4;

  explicit HealthConnectionPool(boost::asio::any_io_executor executor,
                                size_t max_idle = kDefaultMaxIdle);
  // Closes every idle connection.
  ~HealthConnectionPool();
  HealthConnectionPool(const HealthConnectionPool&) = delete;
  HealthConnectionPool& operator=(const HealthConnectionPool&) = delete;

  const boost::asio::any_io_executor& executor() const;

  // The most recently returned idle connection to `origin` that is still quiet; those found
  // readable on the way are closed. None when no quiet one is idle.
  std::optional<boost::asio::ip::tcp::socket> Take(const std::string& origin);

  // Keeps `socket` (a connection to `origin` after a complete answer) for a later poll and
  // watches it. It is closed instead when `max_idle` connections to `origin` are idle already,
  // or when it does not belong to the pool's executor.
  void Put(const std::string& origin, boost::asio::ip::tcp::socket socket);

  // Idle connections held right now, to every origin.
  size_t IdleCount() const;

 private:
  struct Impl;
  // Shared with the watches armed on idle connections, which only ever hold it weakly.
  std::shared_ptr<Impl> impl_;
};

}  // namespace msup::core
