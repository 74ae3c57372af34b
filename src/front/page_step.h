#pragma once
// The page step, between the proxy and the router: decides whether an instance's answer is a
// page to rewrite and rewrites it.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <memory>

#include "core/health_polls.h"
#include "core/name_registry.h"
#include "core/server.h"
#include "front/reply.h"
#include "front/request.h"
#include "front/reverse_proxy.h"
#include "front/rewrite/page_pool.h"
#include "front/status/front_metrics.h"

namespace msup::front {

// The only answers that are rewritten carry exactly this first Content-Type value.
inline constexpr std::string_view kRewrittenType = "text/html; charset=utf-8";

// True when an answer with this status and header, to a request that is (or is not) HEAD, is
// a page to rewrite: it carries a body, its status is 200..399 and its first Content-Type is
// exactly kRewrittenType.
bool IsRewrittenPage(int status, const boost::beast::http::fields& header, bool head);

// Pages larger than this are sent as they came: real pages are tens of kilobytes, and parsing
// takes kParseBytesPerPageByte times a page's size.
inline constexpr uint64_t kMaxRewrittenPage = uint64_t{4} << 20;

// Borrows the instance list, the server names, the health polls of its event loop and the
// front's counters, if any (all must outlive it and the pool's jobs); shares the pool that parses
// pages with the other loops. Holds no state of its own between requests. With
// `switcher_from_monitor` the switcher is rendered from the instances' latest health answers
// (the health monitor keeps them current) and a page makes no poll.
class PageStep {
 public:
  PageStep(const core::InstanceList& servers, const core::NameRegistry& names,
           std::shared_ptr<PagePool> pool, core::HealthPolls& polls,
           FrontMetrics* metrics = nullptr, bool switcher_from_monitor = false)
      : servers_(servers),
        names_(names),
        pool_(std::move(pool)),
        polls_(polls),
        metrics_(metrics),
        switcher_from_monitor_(switcher_from_monitor) {}

  // What the browser is sent for `reply`, which instance `number` gave to `req`:
  // - a page is rewritten (RewritePage, on the pool) and gets the rewritten length; when that
  //   fails, or the rewritten page cannot be stored (the answer's spool budget refuses its
  //   temporary file), 502 with an empty body (logged as a proxy error);
  // - a page is sent as it came, with a warning naming the instance, the path and the size (or
  //   depth), when it is larger than kMaxRewrittenPage, nested deeper than kMaxPageDepth, finds
  //   the pool's held-text allowance (PagePool::TryHold) or its queue full;
  // - a page that broke off midway is a 502 as well (nothing of it was passed on); any other
  //   answer that broke off closes the browser's connection without an answer;
  // - everything else passes as it is.
  boost::asio::awaitable<Reply> Finish(InstanceReply reply, int64_t number,
                                       const Request& req) const;

 private:
  const core::InstanceList& servers_;
  const core::NameRegistry& names_;
  std::shared_ptr<PagePool> pool_;
  core::HealthPolls& polls_;
  FrontMetrics* metrics_;
  bool switcher_from_monitor_;
};

}  // namespace msup::front
