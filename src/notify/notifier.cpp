#include "notify/notifier.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "notify/notification.h"
#include "notify/rate_limit.h"
#include "notify/sender.h"
#include "notify/webhook_url.h"
#include "util/log.h"

namespace msup::notify {

namespace net = boost::asio;

namespace {

struct Webhook {
  WebhookUrl url;
  // What the log shows of the URL: scheme, host and port. The path often holds a secret token.
  std::string shown;
  std::set<std::string> events;  // empty: every event
};

struct Job {
  size_t hook = 0;
  Notification note;
};

}  // namespace

const std::set<std::string>& EventNames() {
  static const std::set<std::string> names = {"crashed",           "crash_loop", "recovered",
                                              "start_failed",      "unhealthy",  "hung",
                                              "scheduled_restart", "updated",    "update_failed"};
  return names;
}

struct Notifier::Impl {
  explicit Impl(net::any_io_executor ex) : executor(std::move(ex)) {}

  const net::any_io_executor executor;
  NotifierOptions options;
  std::vector<Webhook> hooks;
  std::shared_ptr<net::ssl::context> tls;  // null when no webhook uses HTTPS

  std::mutex mu;
  std::deque<Job> queue;  // Guarded by mu.
  bool pumping = false;   // Guarded by mu: a Pump task runs or is queued.
  bool stopped = false;   // Guarded by mu: the notifier is gone.
  EventGate events;       // Guarded by mu.
  FailureLogGate drops;   // Guarded by mu.
  int64_t dropped = 0;    // Guarded by mu.

  FailureLogGate failures;  // Used by the Pump task only.

  // Sends queued messages one after the other until the queue is empty.
  static net::awaitable<void> Pump(std::shared_ptr<Impl> self) {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(self->mu);
        if (self->queue.empty() || self->stopped) {
          self->pumping = false;
          co_return;
        }
        job = std::move(self->queue.front());
        self->queue.pop_front();
      }
      const Webhook& hook = self->hooks[job.hook];
      Result<unsigned> sent = Error::Format("webhook: not sent");
      try {
        sent = co_await PostJson(hook.url, RenderJson(job.note), self->tls.get(),
                                 self->options.send_limit);
      } catch (const std::exception& e) {
        sent = Error::Format("webhook: {}", e.what());
      }
      if (sent && *sent >= 200 && *sent < 300) continue;
      Error failure = sent ? Error::Format("webhook: answer {}", *sent) : sent.error();
      if (self->failures.ShouldLog(hook.shown, std::chrono::steady_clock::now())) {
        log::Error("Could not send a notification",
                   {{"url", hook.shown}, {"error", failure.message()}});
      }
    }
  }
};

Result<std::unique_ptr<Notifier>> Notifier::Start(net::any_io_executor executor,
                                                  const std::vector<WebhookSpec>& hooks,
                                                  NotifierOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor));
  bool any_tls = false;
  for (const auto& entry : hooks) {
    auto url = ParseWebhookUrl(entry.url);
    if (!url) return url.error();
    Webhook hook;
    hook.shown =
        fmt::format("{}://{}{}", url->tls ? "https" : "http",
                    url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host,
                    url->port == (url->tls ? "443" : "80") ? "" : ":" + url->port);
    for (const auto& event : entry.events) {
      if (!EventNames().count(event)) {
        return Error::Format("notify: {}: unknown event \"{}\"", hook.shown, event);
      }
      hook.events.insert(event);
    }
    any_tls = any_tls || url->tls;
    hook.url = *std::move(url);
    impl->hooks.push_back(std::move(hook));
  }
  if (any_tls) {
    auto tls = MakeClientTlsContext(options.ca_file);
    if (!tls) return tls.error();
    impl->tls = *std::move(tls);
  }
  if (options.queue_limit == 0) options.queue_limit = 1;
  impl->options = std::move(options);
  return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

Notifier::Notifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Notifier::~Notifier() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  impl_->queue.clear();
}

void Notifier::Post(const core::SupervisionEvent& event) {
  const std::string kind = core::EventName(event.kind);
  Impl& impl = *impl_;
  std::lock_guard lock(impl.mu);
  auto count = impl.events.Admit(event.number, kind, std::chrono::steady_clock::now());
  if (!count) return;
  const Notification note{event, *count};
  for (size_t i = 0; i < impl.hooks.size(); ++i) {
    const auto& takes = impl.hooks[i].events;
    if (!takes.empty() && !takes.count(kind)) continue;
    if (impl.queue.size() >= impl.options.queue_limit) {
      impl.queue.pop_front();
      ++impl.dropped;
      if (impl.drops.ShouldLog("queue", std::chrono::steady_clock::now())) {
        log::Warning("Dropped a notification: too many are waiting to be sent",
                     {{"dropped", std::to_string(impl.dropped)}});
      }
    }
    impl.queue.push_back({i, note});
  }
  if (impl.pumping || impl.queue.empty()) return;
  impl.pumping = true;
  // Posted: the pump takes the lock held here as it starts.
  net::post(impl.executor,
            [self = impl_] { net::co_spawn(self->executor, Impl::Pump(self), net::detached); });
}

}  // namespace msup::notify
