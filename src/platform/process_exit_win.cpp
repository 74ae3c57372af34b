#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process_exit.h"

namespace msup::platform {

void EndProcessNow(int status) {
  std::fflush(nullptr);
  // Ends every thread where it is, and runs nothing of any library.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached: TerminateProcess does not return for this process
}

}  // namespace msup::platform
