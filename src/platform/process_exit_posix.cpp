#include <cstdio>
#include <cstdlib>

#include "platform/process_exit.h"

namespace msup::platform {

void EndProcessNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace msup::platform
