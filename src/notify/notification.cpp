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

std::string What(const Notification& note) {
  if (note.event == "crashed") {
    return note.exit_status.empty() ? "crashed" : fmt::format("crashed ({})", note.exit_status);
  }
  if (note.event == "crash_loop") {
    return fmt::format("is crashing again soon after each start ({} in a row)",
                       Count(note.crashes_in_a_row, "crash", "crashes"));
  }
  if (note.event == "recovered") {
    if (note.health) return "answers its health check again";
    return "has been running again for a minute after crashing";
  }
  if (note.event == "start_failed") {
    return note.error.empty() ? "could not be restarted"
                              : fmt::format("could not be restarted ({})", note.error);
  }
  if (note.event == "unhealthy") return "failed its health check";
  if (note.event == "scheduled_restart") {
    return note.error.empty() ? "is restarted as scheduled"
                              : fmt::format("is restarted as scheduled ({})", note.error);
  }
  if (note.event == "hung") {
    return note.error.empty() ? "stopped answering its health check and is being restarted"
                              : fmt::format("{} and is being restarted", note.error);
  }
  return note.event;
}

// The sentence of an event of the whole supervisor (no single instance).
std::string SupervisorSentence(const Notification& note) {
  std::string text, then;
  if (note.event == "updated") {
    text = "The game-server files were updated and the instances started again";
  } else if (note.event == "update_failed") {
    text = note.error.empty() ? std::string("The game-server update failed")
                              : fmt::format("The game-server update failed ({})", note.error);
    then = "; the instances were started again on the files they had";
  } else {
    text = note.event;
  }
  if (note.count > 1)
    text += fmt::format(", {} in the last minute", Count(note.count, "time", "times"));
  return text + then + ".";
}

}  // namespace

std::string Sentence(const Notification& note) {
  if (note.number < 0) return SupervisorSentence(note);
  // Display names count from 1, as the seeded ones do ("Server 1" is instance 0).
  std::string who = note.name.empty() ? fmt::format("Server {}", note.number + 1) : note.name;
  std::string text = fmt::format("{} {}", who, What(note));
  if (note.count > 1)
    text += fmt::format(", {} in the last minute", Count(note.count, "time", "times"));
  text += fmt::format("; restarted {} so far.", Count(note.restarts, "time", "times"));
  return text;
}

std::string RenderJson(const Notification& note) {
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(note.time);
  const std::string sentence = Sentence(note);
  nlohmann::ordered_json doc = {
      {"content", sentence},
      {"text", sentence},
      {"event", note.event},
      {"server",
       note.number < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(note.number)},
      {"name", note.name},
      {"exit_status", note.exit_status},
      {"error", note.error},
      {"restarts", note.restarts},
      {"crashes_in_a_row", note.crashes_in_a_row},
      {"count", note.count},
      {"time", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                           fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)))},
  };
  // Invalid UTF-8 (from an instance's name) is replaced rather than thrown about.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace msup::notify
