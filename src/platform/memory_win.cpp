#include <malloc.h>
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
