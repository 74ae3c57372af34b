#pragma once
// Webhook notifications of supervision events. Supervision hands each event over without
// waiting; a task sends them one at a time, each send bounded, from a queue of bounded size.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/supervision_event.h"
#include "util/error.h"

namespace msup::notify {

// One webhook of servers.yml's `notify` list.
struct WebhookSpec {
  std::string url;
  // The event names it receives; empty: every event.
  std::vector<std::string> events;
};

struct NotifierOptions {
  // Empty: HTTPS peers are verified against the system's trusted roots. Otherwise only the
  // certificates of this PEM file are trusted (for tests only; servers.yml cannot set it).
  std::string ca_file = {};
  // Messages waiting beyond this many drop the oldest waiting one.
  size_t queue_limit = 64;
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(5);
};

class Notifier {
 public:
  // Checks every webhook (a URL that is not http or https, or an unknown event name, is the
  // error). The sends run on `executor`, which must be a single-threaded loop.
  static Result<std::unique_ptr<Notifier>> Start(boost::asio::any_io_executor executor,
                                                 const std::vector<WebhookSpec>& hooks,
                                                 NotifierOptions options = {});
  // Messages not sent yet are dropped; a send under way ends within its bound.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a message for every webhook that takes the event's kind, unless one for the same
  // instance and kind went out less than a minute ago (the next one then counts it). Returns at
  // once; safe from any thread.
  void Post(const core::SupervisionEvent& event);

  struct Impl;

 private:
  explicit Notifier(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The event names a webhook may list.
const std::set<std::string>& EventNames();

}  // namespace msup::notify
