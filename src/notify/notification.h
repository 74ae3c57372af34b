#pragma once
// One webhook message: what happened to which instance, as a readable sentence and as fields.

#include <chrono>
#include <cstdint>
#include <string>

namespace msup::notify {

struct Notification {
  // "crashed", "crash_loop", "recovered", "start_failed", "unhealthy", "hung",
  // "scheduled_restart", "updated", "update_failed"
  std::string event;
  // The instance number; negative for an event of the whole supervisor ("updated",
  // "update_failed"), whose JSON `server` is null.
  int64_t number = 0;
  std::string name;         // its display name; empty when not known yet
  std::string exit_status;  // "exit status 1"; empty when none applies
  std::string error;        // why a start failed, or a health check; empty otherwise
  int64_t restarts = 0;     // successful restarts since the supervisor started
  int64_t crashes_in_a_row = 0;
  // Events of this kind for this instance that this message stands for: held-back ones and
  // itself (at least 1).
  int64_t count = 1;
  std::chrono::system_clock::time_point time;
  // "recovered": its health check answers OK again, rather than it having run a minute after
  // a crash.
  bool health = false;
};

// "Monza practice crashed (exit status 1); restarted 4 times so far.": the instance by its display
// name ("Server N+1" while none is known yet). An event of the whole supervisor names no
// instance: "The game-server files were updated and the instances started again."
std::string Sentence(const Notification& note);

// The JSON document POSTed: `content` and `text` are the sentence, for the chat webhooks that
// show the one or the other field;
// the other members are event, server (number), name, exit_status, error, restarts,
// crashes_in_a_row, count and time (UTC, RFC 3339).
std::string RenderJson(const Notification& note);

}  // namespace msup::notify
