#include "core/health_pool.h"

#include <boost/asio/error.hpp>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace msup::core {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

struct Idle {
  uint64_t id;
  tcp::socket socket;
};

// True when nothing can be read from `socket` right now: no byte has arrived and the peer has
// not closed its side. Asks the socket without waiting and without consuming anything.
bool Quiet(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte = 0;
  socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
  const bool quiet = ec == net::error::would_block || ec == net::error::try_again;
  boost::system::error_code restored;
  socket.non_blocking(false, restored);
  return quiet && !restored;
}

}  // namespace

struct HealthConnectionPool::Impl {
  Impl(net::any_io_executor ex, size_t max) : executor(std::move(ex)), max_idle(max) {}

  // Closes the idle connection `id` to `origin`, if it is still idle.
  void Drop(const std::string& origin, uint64_t id) {
    auto found = idle.find(origin);
    if (found == idle.end()) return;
    found->second.remove_if([id](const Idle& entry) { return entry.id == id; });
  }

  const net::any_io_executor executor;
  const size_t max_idle;
  uint64_t next_id = 0;
  // Per origin, oldest first. A list, so that a socket with a wait armed never moves.
  std::unordered_map<std::string, std::list<Idle>> idle;
};

HealthConnectionPool::HealthConnectionPool(net::any_io_executor executor, size_t max_idle)
    : impl_(std::make_shared<Impl>(std::move(executor), max_idle)) {}

HealthConnectionPool::~HealthConnectionPool() = default;

const net::any_io_executor& HealthConnectionPool::executor() const { return impl_->executor; }

std::optional<tcp::socket> HealthConnectionPool::Take(const std::string& origin) {
  auto found = impl_->idle.find(origin);
  if (found == impl_->idle.end()) return std::nullopt;
  auto& list = found->second;
  while (!list.empty()) {
    Idle& newest = list.back();
    // The watch completes later as cancelled and finds the connection gone from the list.
    boost::system::error_code ignored;
    newest.socket.cancel(ignored);
    tcp::socket socket(std::move(newest.socket));
    list.pop_back();
    // Readable without a request: a stray byte or the peer's close, not yet seen by the watch.
    if (Quiet(socket)) return socket;
  }
  return std::nullopt;
}

void HealthConnectionPool::Put(const std::string& origin, tcp::socket socket) {
  if (socket.get_executor() != impl_->executor || !socket.is_open()) return;
  auto& list = impl_->idle[origin];
  if (list.size() >= impl_->max_idle) return;
  const uint64_t id = ++impl_->next_id;
  list.push_back(Idle{id, std::move(socket)});
  // Whatever ends the wait, the connection is no longer fit to carry a request: readable means
  // bytes nobody asked for or the peer's close, an error means a broken connection. A taken
  // connection is no longer in the list, and a destroyed pool no longer there at all.
  list.back().socket.async_wait(tcp::socket::wait_read, [weak = std::weak_ptr<Impl>(impl_), origin,
                                                         id](const boost::system::error_code&) {
    if (auto impl = weak.lock()) impl->Drop(origin, id);
  });
}

size_t HealthConnectionPool::IdleCount() const {
  size_t count = 0;
  for (const auto& [origin, list] : impl_->idle) count += list.size();
  return count;
}

}  // namespace msup::core
