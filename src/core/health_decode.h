#pragma once
// The answer of an instance's /healthcheck.json and its decoder. The body is scanned once for
// JSON syntax without converting anything; only the values of the record's own fields are
// converted, so that a member no JSON library could represent (a number beyond the double range,
// a string that is not UTF-8, deep nesting) does not fail the poll.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace msup::core {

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

// A display name or server identifier longer than this (in bytes) fails the poll: real ones are
// a few dozen characters (an identifier is a UUID), and each is copied into every rewritten page.
inline constexpr size_t kMaxServerNameBytes = 1024;
inline constexpr size_t kMaxServerIdBytes = 256;

// Decodes one JSON value. Keys match ignoring letter case; the values of unknown keys are
// checked as JSON syntax only, whatever they hold; a field value of the wrong type, or a body
// that is null, not an object or not well-formed JSON, is an error; so is a ServerName or
// ServerID over its bound.
Result<HealthCheckResponse> DecodeHealthCheck(std::string_view body);

}  // namespace msup::core
