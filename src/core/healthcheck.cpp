#include "core/healthcheck.h"

#include <boost/asio/awaitable.hpp>

#include "core/http_get.h"
#include "core/name_registry.h"

namespace msup::core {

namespace net = boost::asio;

net::awaitable<Result<HealthCheckResponse>> Healthcheck(std::string proxy_address,
                                                        NameRegistry& names, client::IdlePool* pool,
                                                        std::chrono::steady_clock::duration limit) {
  auto body =
      co_await HttpGet(proxy_address + "/healthcheck.json", pool, limit, kMaxHealthAnswerBytes);
  if (!body) co_return body.error();
  auto health = DecodeHealthCheck(*body);
  if (!health) co_return health.error();
  // Network input and output are over: the lock covers one assignment.
  names.Set(proxy_address, health->ServerID, health->ServerName);
  co_return health;
}

}  // namespace msup::core
