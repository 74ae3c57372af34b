#pragma once
// The health check of an instance: GET <ProxyAddress>/healthcheck.json.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// A start-up poll may take at most this long (connect, request, answer together).
constexpr auto kHealthPollTimeout = std::chrono::seconds(10);

// Decodes one JSON value. Keys match ignoring letter case; the values of unknown keys are
// checked as JSON syntax only, whatever they hold; a field value of the wrong type, or a body
// that is null, not an object or not well-formed JSON, is an error.
Result<HealthCheckResponse> DecodeHealthCheck(std::string_view body);

class HealthConnectionPool;  // core/health_pool.h

// One poll of `proxy_address` ("http://host:port"): the status code is ignored, a decodable
// body counts. On success `names` maps ServerID to ServerName. Runs on the caller's executor
// on a connection of its own, closed after the answer; bounded by kHealthPollTimeout.
boost::asio::awaitable<Result<HealthCheckResponse>> Healthcheck(std::string proxy_address,
                                                                NameRegistry& names);
// The same poll bounded by `limit`, with the requests to the address's own host and port made
// on connections of `pool`, the pool of the event loop the poll runs on, which must outlive the
// poll (a poll on another loop leaves the pool alone and opens connections of its own). A
// pooled connection that fails before the first byte of an answer (the peer closed it while it
// was idle) is retried once on a new connection.
boost::asio::awaitable<Result<HealthCheckResponse>> Healthcheck(
    std::string proxy_address, NameRegistry& names, HealthConnectionPool& pool,
    std::chrono::steady_clock::duration limit);

}  // namespace msup::core
