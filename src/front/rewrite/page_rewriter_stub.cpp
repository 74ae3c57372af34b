// Temporary: replaced by the real page rewriting.
#include "front/rewrite/page_rewriter.h"
namespace msup::front {
boost::asio::awaitable<Result<std::string>> RewritePage(std::string html, int64_t, std::string,
                                                        const core::InstanceList&) {
  co_return html;
}
}  // namespace msup::front
