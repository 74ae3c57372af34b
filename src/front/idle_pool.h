#pragma once
// Kept-alive connections to one instance between exchanges, owned by one event loop.

#include <cstddef>
#include <memory>
#include <vector>

#include "front/reply.h"

namespace msup::front {

// The idle connections of one instance on one event loop; used by that loop's tasks only, so it
// needs no lock. An idle connection is watched while it waits: the moment the instance sends a
// byte on it or closes it, it is closed and never handed out, so that bytes an instance sends
// after a complete answer can never pass for the answer to a later request.
class IdlePool {
 public:
  explicit IdlePool(size_t max_idle) : max_idle_(max_idle) {}
  ~IdlePool();
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // The most recently returned connection that is still idle and clean (nothing to read on it,
  // not closed by the instance); null when there is none.
  std::unique_ptr<InstanceConnection> Take();
  // Keeps a connection whose exchange is complete, with nothing of it left in its buffer; beyond
  // `max_idle` idle connections it is closed instead.
  void Put(std::unique_ptr<InstanceConnection> conn);
  // Idle connections that are still open.
  size_t Size() const;

 private:
  struct Entry;
  void DropClosed();

  size_t max_idle_;
  std::vector<std::shared_ptr<Entry>> idle_;
};

}  // namespace msup::front
