#pragma once
// The health check of an instance: GET <ProxyAddress>/healthcheck.json.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::core {

class NameRegistry;

struct HealthCheckResponse {
  bool OK = false;
  std::string Version;
  bool IsHosted = false;
  std::string OS;
  int64_t NumCPU = 0;
  std::string Uptime;
  bool AssettoIsInstalled = false;
  bool StrackerIsInstalled = false;
  bool CarDirectoryIsWritable = false;
  bool TrackDirectoryIsWritable = false;
  bool WeatherDirectoryIsWritable = false;
  bool SetupsDirectoryIsWritable = false;
  bool ConfigDirectoryIsWritable = false;
  bool ResultsDirectoryIsWritable = false;
  std::string ServerName;
  std::string ServerID;
  bool EventInProgress = false;
  bool EventIsCritical = false;
  bool EventIsChampionship = false;
  bool EventIsRaceWeekend = false;
  bool EventIsPractice = false;
  int64_t NumConnectedDrivers = 0;
  int64_t MaxClientsOverride = 0;
};

// A single poll may take at most this long (connect, request, answer together).
constexpr auto kHealthPollTimeout = std::chrono::seconds(10);

// Decodes one JSON value. Keys match ignoring letter case; the values of unknown keys are
// checked as JSON syntax only, whatever they hold; a field value of the wrong type, or a body
// that is null, not an object or not well-formed JSON, is an error.
Result<HealthCheckResponse> DecodeHealthCheck(std::string_view body);

// Idle connections kept alive between the polls of one instance that runs at one address.
// Copies share the same idle list, which outlives every copy still in use. A poll takes an
// idle connection or dials a new one, and gives it back only after a complete answer that lets
// the connection stay open; beyond `max_idle` idle connections, returned ones are closed.
// Safe for polls on any number of threads and event loops: an idle connection is held as a
// bare socket handle tied to no event loop, and the idle list is locked only to push or pop.
class HealthConnectionPool {
 public:
  // Enough for the polls of as many pages as a busy front rewrites at once.
  static constexpr size_t kDefaultMaxIdle = 64;
  explicit HealthConnectionPool(size_t max_idle = kDefaultMaxIdle);

  // Idle connections held right now.
  size_t IdleCount() const;

  struct Impl;

 private:
  friend boost::asio::awaitable<Result<HealthCheckResponse>> Healthcheck(std::string proxy_address,
                                                                         NameRegistry& names,
                                                                         HealthConnectionPool pool);
  std::shared_ptr<Impl> impl_;
};

// One poll of `proxy_address` ("http://host:port"): the status code is ignored, a decodable
// body counts. On success `names` maps ServerID to ServerName. Runs on the caller's executor;
// bounded by kHealthPollTimeout. Without a pool, the connection is closed after the answer.
boost::asio::awaitable<Result<HealthCheckResponse>> Healthcheck(std::string proxy_address,
                                                                NameRegistry& names);
// The same poll through `pool`, used for requests to the address's own host and port. A pooled
// connection that fails before the first byte of an answer (the peer closed it while it was
// idle) is retried once on a new connection.
boost::asio::awaitable<Result<HealthCheckResponse>> Healthcheck(std::string proxy_address,
                                                                NameRegistry& names,
                                                                HealthConnectionPool pool);

}  // namespace msup::core
