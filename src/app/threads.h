#pragma once
// How many threads the supervisor runs: decided here, and nowhere else.
//
// On a machine where the process may use `cores` cores (platform::UsableCores):
// - main's own thread runs the supervision loop: start-up's sequence and the console interrupt,
//   every instance's supervising task and start-up health wait, the health monitor's polls, the
//   webhook sends, the reading of captured instance output, the groups watchers, the status
//   token's actions with the scheduled restarts and updates (maintenance), the certificate
//   check and the front's listener, which hands each connection to an event loop;
// - one blocking thread reads the configuration and provisions at start-up, and afterwards
//   writes captured instance output into its files and does an update's file work;
// - the front's event loops serve the browser connections, each with its own connections to the
//   instances; the page threads parse, rewrite and serialise pages. A quarter of the cores go to
//   the page threads and the rest but one (the supervision loop's) to the event loops, at least
//   one of each;
// - besides these, three parts make a thread of their own: on Linux the one that starts every
//   child process (platform/process), with captured output (log.instances) the one that writes
//   it to standard error, and, once a webhook's host name is looked up, the supervision loop's
//   resolver.
// So at most cores + 4 threads from 2 cores up, cores + 2 without captured output and webhook
// names; on one core 5, and 7 with both.

namespace msup::app {

struct ThreadPlan {
  unsigned front_loops = 1;   // event loops serving browser connections
  unsigned page_threads = 1;  // threads parsing pages
};

ThreadPlan PlanThreads(unsigned cores);

}  // namespace msup::app
