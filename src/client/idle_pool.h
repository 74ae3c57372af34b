#pragma once
// Kept-alive connections to HTTP servers between exchanges, owned by one event loop: the front's
// connections to the instances and the health polls' alike.

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace msup::client {

// An answer is read in pieces of at least this size: a connection's buffer holds this much room.
inline constexpr size_t kReadPiece = 16 * 1024;

// One connection to an HTTP server, kept between exchanges.
struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket connected);
  boost::beast::tcp_stream stream;
  // Bytes read past the last answer's head; between exchanges it is empty and keeps kReadPiece
  // of room.
  boost::beast::flat_buffer buffer;
  // Exchanges completed on the connection (counted by IdlePool::Put).
  uint32_t exchanges = 0;
};

struct PoolLimits {
  // Idle connections kept per origin; one returned beyond this is closed.
  size_t max_idle = 4;
  // An idle connection is closed once it has waited this long (nginx's keepalive_timeout).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // A connection is closed after this many exchanges (nginx's keepalive_requests).
  uint32_t max_exchanges = 1000;
  // How often the idle connections are looked at while any is idle: one that its server closed
  // or wrote to is closed by then at the latest.
  std::chrono::steady_clock::duration quiet_check = std::chrono::seconds(1);
};

// The idle connections of one event loop, per origin (Endpoint::HostPort). Every connection in
// it belongs to that loop and is used only there: the pool is not safe for use from another
// thread, and its executor is the loop's.
//
// A connection is handed out only when a non-blocking peek finds it still quiet: any byte or the
// end of the stream means the server is out of step with it, and it is closed instead, so that
// bytes a server sends after a complete answer never pass for the answer to a later request. One
// timer of the pool watches the connections while any is idle: every PoolLimits::quiet_check it
// closes those no longer quiet and those older than the idle timeout. (A watch armed on each
// connection would cost a system call on every reuse: a speculative read, or epoll_ctl for a wait.)
class IdlePool {
 public:
  IdlePool(boost::asio::any_io_executor executor, PoolLimits limits);
  // Closes every idle connection.
  ~IdlePool();
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  const boost::asio::any_io_executor& executor() const;
  const PoolLimits& limits() const;

  // The most recently returned idle connection to `origin` that is still quiet; those found
  // readable or too old on the way are closed. Null when there is none.
  std::unique_ptr<Connection> Take(const std::string& origin);

  // Keeps `conn`, after an exchange whose answer was complete with nothing of it left unread,
  // for a later exchange with `origin`, and watches it. Closes it instead when it has carried
  // PoolLimits::max_exchanges, when max_idle connections to `origin` are idle already, or when
  // it does not belong to the pool's executor.
  void Put(const std::string& origin, std::unique_ptr<Connection> conn);

  // Idle connections held right now, to every origin.
  size_t IdleCount() const;

  struct Impl;

 private:
  // Shared with the watches armed on idle connections and the timer, which hold it weakly.
  std::shared_ptr<Impl> impl_;
};

}  // namespace msup::client
