#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process_exit.h"
#include "platform/win_util.h"

namespace msup::platform {

void EndProcessNow(int status) {
  std::fflush(nullptr);
  // The control manager must hear of the end: a service that vanishes counts as failed (and is
  // restarted by its recovery actions).
  win::ReportServiceStoppedIfService(status);
  // Ends every thread where it is, and runs nothing of any library.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached: TerminateProcess does not return for this process
}

}  // namespace msup::platform
