#include "app/threads.h"

#include <algorithm>

namespace msup::app {

ThreadPlan PlanThreads(unsigned cores) {
  ThreadPlan plan;
  plan.page_threads = std::max(1u, cores / 4);
  plan.front_loops = cores > plan.page_threads + 1 ? cores - plan.page_threads - 1 : 1;
  return plan;
}

}  // namespace msup::app
