#pragma once
// One webhook message: what happened to which instance, as a readable sentence and as fields.

#include <cstdint>
#include <string>

#include "core/supervision_event.h"

namespace msup::notify {

struct Notification {
  // What happened, to which instance (`number` is core::kAllInstances for an event of the whole
  // supervisor: "updated", "update_failed", whose JSON `server` is null).
  core::SupervisionEvent event;
  // Events of this kind for this instance that this message stands for: held-back ones and
  // itself (at least 1).
  int64_t count = 1;
};

// "Monza practice crashed (exit status 1); restarted 4 times so far.": the instance by its display
// name ("Server N+1" while none is known yet). An event of the whole supervisor names no
// instance: "The game-server files were updated and the instances started again."
std::string Sentence(const Notification& note);

// The JSON document POSTed: `content` and `text` are the sentence, for the chat webhooks that
// show the one or the other field;
// the other members are event (core::EventName), server (number), name, exit_status, error,
// restarts, crashes_in_a_row, count and time (UTC, RFC 3339).
std::string RenderJson(const Notification& note);

}  // namespace msup::notify
