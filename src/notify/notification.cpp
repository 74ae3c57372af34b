#include "notify/notification.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace msup::notify {

namespace {

// "1 time", "2 times".
std::string Count(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string What(const core::SupervisionEvent& event) {
  using Kind = core::SupervisionEventKind;
  switch (event.kind) {
    case Kind::kCrashed:
      return event.exit_status.empty() ? "crashed" : fmt::format("crashed ({})", event.exit_status);
    case Kind::kCrashLoop:
      return fmt::format("is crashing again soon after each start ({} in a row)",
                         Count(event.crashes_in_a_row, "crash", "crashes"));
    case Kind::kRecovered:
      if (event.health) return "answers its health check again";
      return "has been running again for a minute after crashing";
    case Kind::kStartFailed:
      return event.error.empty() ? "could not be restarted"
                                 : fmt::format("could not be restarted ({})", event.error);
    case Kind::kUnhealthy:
      return "failed its health check";
    case Kind::kHung:
      return event.error.empty() ? "stopped answering its health check and is being restarted"
                                 : fmt::format("{} and is being restarted", event.error);
    case Kind::kScheduledRestart:
      return event.error.empty() ? "is restarted as scheduled"
                                 : fmt::format("is restarted as scheduled ({})", event.error);
    case Kind::kUpdated:
    case Kind::kUpdateFailed:
      break;  // events of the whole supervisor (SupervisorSentence)
  }
  return core::EventName(event.kind);
}

// The sentence of an event of the whole supervisor (no single instance).
std::string SupervisorSentence(const Notification& note) {
  const core::SupervisionEvent& event = note.event;
  std::string text, then;
  if (event.kind == core::SupervisionEventKind::kUpdated) {
    text = "The game-server files were updated and the instances started again";
  } else if (event.kind == core::SupervisionEventKind::kUpdateFailed) {
    text = event.error.empty() ? std::string("The game-server update failed")
                               : fmt::format("The game-server update failed ({})", event.error);
    then = "; the instances were started again on the files they had";
  } else {
    text = core::EventName(event.kind);
  }
  if (note.count > 1)
    text += fmt::format(", {} in the last minute", Count(note.count, "time", "times"));
  return text + then + ".";
}

}  // namespace

std::string Sentence(const Notification& note) {
  const core::SupervisionEvent& event = note.event;
  if (event.number < 0) return SupervisorSentence(note);
  // Display names count from 1, as the seeded ones do ("Server 1" is instance 0).
  std::string who = event.name.empty() ? fmt::format("Server {}", event.number + 1) : event.name;
  std::string text = fmt::format("{} {}", who, What(event));
  if (note.count > 1)
    text += fmt::format(", {} in the last minute", Count(note.count, "time", "times"));
  text += fmt::format("; restarted {} so far.", Count(event.restarts, "time", "times"));
  return text;
}

std::string RenderJson(const Notification& note) {
  const core::SupervisionEvent& event = note.event;
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(event.time);
  const std::string sentence = Sentence(note);
  nlohmann::ordered_json doc = {
      {"content", sentence},
      {"text", sentence},
      {"event", core::EventName(event.kind)},
      {"server",
       event.number < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(event.number)},
      {"name", event.name},
      {"exit_status", event.exit_status},
      {"error", event.error},
      {"restarts", event.restarts},
      {"crashes_in_a_row", event.crashes_in_a_row},
      {"count", note.count},
      {"time", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                           fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)))},
  };
  // Invalid UTF-8 (from an instance's name) is replaced rather than thrown about.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace msup::notify
