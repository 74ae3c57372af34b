#include "front/idle_pool.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace msup::front {
namespace net = boost::asio;
using net::ip::tcp;

// One idle connection and its watch. The watch's handler shares the entry, so the entry outlives
// the pool when the handler is still queued; a connection taken out or closed leaves it empty.
struct IdlePool::Entry {
  std::unique_ptr<InstanceConnection> conn;
};

namespace {

// True when nothing can be read from `socket` right now and the peer has not closed it: a
// non-blocking peek that would block.
bool Quiet(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  return ec == net::error::would_block;
}

}  // namespace

IdlePool::~IdlePool() {
  for (auto& entry : idle_) entry->conn.reset();
}

std::unique_ptr<InstanceConnection> IdlePool::Take() {
  while (!idle_.empty()) {
    std::shared_ptr<Entry> entry = std::move(idle_.back());
    idle_.pop_back();
    std::unique_ptr<InstanceConnection> conn = std::move(entry->conn);
    if (!conn) continue;  // closed by its watch
    boost::system::error_code ignored;
    tcp::socket& socket = conn->stream.socket();
    socket.cancel(ignored);  // the watch's handler finds the entry empty
    // Readiness may have come after the watch's last look: what is read now decides.
    if (Quiet(socket)) return conn;
  }
  return nullptr;
}

void IdlePool::Put(std::unique_ptr<InstanceConnection> conn) {
  DropClosed();
  if (idle_.size() >= max_idle_) return;
  auto entry = std::make_shared<Entry>();
  entry->conn = std::move(conn);
  // Anything the instance does on an idle connection (a byte, its end, an error) ends it.
  entry->conn->stream.socket().async_wait(tcp::socket::wait_read,
                                          [entry](const boost::system::error_code& ec) {
                                            if (ec == net::error::operation_aborted) return;
                                            entry->conn.reset();
                                          });
  idle_.push_back(std::move(entry));
}

size_t IdlePool::Size() const {
  return static_cast<size_t>(std::count_if(
      idle_.begin(), idle_.end(), [](const auto& entry) { return entry->conn != nullptr; }));
}

void IdlePool::DropClosed() {
  std::erase_if(idle_, [](const auto& entry) { return !entry->conn; });
}

}  // namespace msup::front
