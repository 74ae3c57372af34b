#include "front/page_step.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>

#include "front/rewrite/page_rewriter.h"
#include "util/log.h"

namespace msup::front {
namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

Response BadGateway() {
  Response failed;
  failed.status = static_cast<int>(http::status::bad_gateway);
  return failed;
}

Response ProxyError(std::string_view error) {
  log::Error("http: proxy error", {{"error", error}});
  return BadGateway();
}

}  // namespace

bool IsRewrittenPage(int status, const http::fields& header, bool head) {
  // Answers that carry no body (to HEAD, 204, 304) pass unchanged.
  if (head || status == 204 || status == 304) return false;
  return status >= 200 && status < 400 && header[http::field::content_type] == kRewrittenType;
}

net::awaitable<Reply> PageStep::Finish(InstanceReply reply, int64_t number,
                                       const Request& req) const {
  bool head = req.message.method() == http::verb::head;
  if (auto* broken = std::get_if<BrokenAnswer>(&reply)) {
    // A page is read whole before anything is passed on, so its failure is an ordinary proxy
    // error; any other answer broke off after its status.
    if (IsRewrittenPage(broken->status, broken->header, head)) co_return ProxyError(broken->error);
    co_return CloseWithoutAnswer{};
  }
  if (auto* upgrade = std::get_if<Upgrade>(&reply)) co_return std::move(*upgrade);
  auto& answer = std::get<Response>(reply);
  if (!IsRewrittenPage(answer.status, answer.header, head)) co_return std::move(answer);

  const std::string server = std::to_string(number);
  const std::string size = std::to_string(answer.body.Size());
  if (answer.body.Size() > kMaxRewrittenPage) {
    // Left where it is (in a temporary file past a size): never read into memory.
    log::Warning("http: page too large to rewrite, sent as it came",
                 {{"server", server}, {"path", req.path}, {"size", size}});
    if (metrics_ != nullptr) metrics_->PagePassedUnrewritten();
    co_return std::move(answer);
  }
  // The page's text is in memory from here until its rewritten form is stored: beyond what the
  // pages held together may take, it goes out as it came instead.
  auto hold = PagePool::TryHold(pool_, answer.body.Size());
  if (!hold) {
    log::Warning("http: too many pages waiting to be rewritten, sent as it came",
                 {{"server", server}, {"path", req.path}, {"size", size}});
    if (metrics_ != nullptr) metrics_->PagePassedUnrewritten();
    co_return std::move(answer);
  }
  SpoolShare share = answer.body.Share();
  auto text = std::move(answer.body).TakeText();
  if (!text) co_return ProxyError(text.error().message());
  answer.body = BodyBuffer(std::move(share));
  auto page = co_await RewritePage(pool_, std::move(*text), number, req.path, servers_, names_,
                                   switcher_from_monitor_ ? nullptr : &polls_);
  if (!page) {
    if (metrics_ != nullptr) metrics_->PageFailed();
    co_return ProxyError(page.error().message());
  }
  if (page->kind == PageOutcome::Kind::kFailed) {
    // A fault of the rewriting itself, not of the page: said as such. What the page was is gone
    // by then (it is freed once parsed), so, as for a page that cannot be parsed, nothing valid
    // is left to send.
    log::Error("http: could not rewrite page",
               {{"server", server}, {"path", req.path}, {"size", size}, {"error", page->failure}});
    if (metrics_ != nullptr) metrics_->PageFailed();
    co_return BadGateway();
  }
  if (metrics_ != nullptr) {
    if (page->kind == PageOutcome::Kind::kRewritten) {
      metrics_->PageRewritten();
    } else {
      metrics_->PagePassedUnrewritten();
    }
  }
  if (page->kind == PageOutcome::Kind::kTooDeep) {
    const std::string depth = std::to_string(page->depth);
    log::Warning("http: page nested too deep to rewrite, sent as it came",
                 {{"server", server}, {"path", req.path}, {"size", size}, {"depth", depth}});
  } else if (page->kind == PageOutcome::Kind::kBusy) {
    log::Warning("http: too many pages waiting to be rewritten, sent as it came",
                 {{"server", server}, {"path", req.path}, {"size", size}});
  }
  answer.header.set(http::field::content_length, std::to_string(page->page.size()));
  if (auto kept = answer.body.Assign(std::move(page->page)); !kept) {
    // The page could not be kept whole (its temporary file was refused by the spool budget or
    // could not be written): nothing valid can be sent.
    co_return ProxyError(kept.error().message());
  }
  co_return std::move(answer);
}

}  // namespace msup::front
