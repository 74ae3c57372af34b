#include <malloc.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/memory.h"

namespace msup::platform {

void ReleaseFreeMemory() {
  // malloc draws from the C runtime's heap: _heapmin compacts it and returns what it can. The
  // process heap serves the system libraries; compacting it is cheap.
  _heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace msup::platform
