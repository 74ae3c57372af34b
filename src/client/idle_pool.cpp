#include "client/idle_pool.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/socket_peek.h"

namespace msup::client {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

Connection::Connection(tcp::socket connected) : stream(std::move(connected)) {
  buffer.reserve(kReadPiece);
}

namespace {

// One idle connection; a connection taken out leaves it empty.
struct Entry {
  std::unique_ptr<Connection> conn;
  Clock::time_point idle_since;
};

}  // namespace

struct IdlePool::Impl {
  Impl(net::any_io_executor ex, PoolLimits pool_limits)
      : executor(std::move(ex)), limits(pool_limits), expiry(executor) {}

  // The watch: closes the idle connections that have waited the idle timeout, and those that
  // are no longer quiet (a byte nobody asked for, the peer's close, an error), then sets the
  // timer again while any is left.
  void Sweep(Clock::time_point now) {
    Clock::time_point oldest = Clock::time_point::max();
    for (auto& [origin, list] : idle) {
      std::erase_if(list, [&](const std::shared_ptr<Entry>& entry) {
        return !entry->conn || now - entry->idle_since >= limits.idle_timeout ||
               !platform::NothingToRead(entry->conn->stream.socket());
      });
      if (!list.empty()) oldest = std::min(oldest, list.front()->idle_since);
    }
    armed = oldest != Clock::time_point::max();
    if (armed) Arm(std::min(oldest + limits.idle_timeout, now + limits.quiet_check));
  }

  void Arm(Clock::time_point at) {
    expiry.expires_at(at);
    expiry.async_wait([weak = weak_self](const boost::system::error_code& ec) {
      if (ec == net::error::operation_aborted) return;
      if (auto self = weak.lock()) self->Sweep(Clock::now());
    });
  }

  const net::any_io_executor executor;
  const PoolLimits limits;
  std::weak_ptr<Impl> weak_self;
  // Per origin, oldest first: connections are put at the back and taken from the back.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Entry>>> idle;
  // The watch of every idle connection (Sweep); armed while any connection is idle.
  net::steady_timer expiry;
  bool armed = false;
};

IdlePool::IdlePool(net::any_io_executor executor, PoolLimits limits)
    : impl_(std::make_shared<Impl>(std::move(executor), limits)) {
  impl_->weak_self = impl_;
}

IdlePool::~IdlePool() {
  for (auto& [origin, list] : impl_->idle) {
    for (auto& entry : list) entry->conn.reset();
  }
}

const net::any_io_executor& IdlePool::executor() const { return impl_->executor; }

const PoolLimits& IdlePool::limits() const { return impl_->limits; }

std::unique_ptr<Connection> IdlePool::Take(const std::string& origin) {
  auto found = impl_->idle.find(origin);
  if (found == impl_->idle.end()) return nullptr;
  auto& list = found->second;
  const auto now = Clock::now();
  while (!list.empty()) {
    std::shared_ptr<Entry> entry = std::move(list.back());
    list.pop_back();
    std::unique_ptr<Connection> conn = std::move(entry->conn);
    if (!conn) continue;
    if (now - entry->idle_since >= impl_->limits.idle_timeout) continue;
    // What the socket says now decides.
    if (platform::NothingToRead(conn->stream.socket())) return conn;
  }
  return nullptr;
}

void IdlePool::Put(const std::string& origin, std::unique_ptr<Connection> conn) {
  if (!conn || ++conn->exchanges >= impl_->limits.max_exchanges) return;
  tcp::socket& socket = conn->stream.socket();
  if (socket.get_executor() != impl_->executor || !socket.is_open()) return;
  auto& list = impl_->idle[origin];
  std::erase_if(list, [](const std::shared_ptr<Entry>& entry) { return !entry->conn; });
  if (list.size() >= impl_->limits.max_idle) return;
  // What a large answer needed is given back while the connection waits.
  if (conn->buffer.capacity() > kReadPiece) {
    conn->buffer.shrink_to_fit();
    conn->buffer.reserve(kReadPiece);
  }
  auto entry = std::make_shared<Entry>();
  entry->conn = std::move(conn);
  entry->idle_since = Clock::now();
  list.push_back(std::move(entry));
  if (!impl_->armed) {
    impl_->armed = true;
    impl_->Arm(list.back()->idle_since +
               std::min(impl_->limits.idle_timeout, impl_->limits.quiet_check));
  }
}

size_t IdlePool::IdleCount() const {
  size_t count = 0;
  for (const auto& [origin, list] : impl_->idle) {
    count += static_cast<size_t>(std::count_if(
        list.begin(), list.end(), [](const auto& entry) { return entry->conn != nullptr; }));
  }
  return count;
}

}  // namespace msup::client
