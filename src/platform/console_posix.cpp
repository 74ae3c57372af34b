#include "platform/console.h"

namespace msup::platform {

// A terminal stays open after the program ends and shows UTF-8 as it is: nothing to do.
void PrepareConsole() {}
void HoldConsoleWindowBeforeExit() {}

}  // namespace msup::platform
