#include <cstdlib>  // defines __GLIBC__ on glibc

#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace msup::platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Trims every arena, not only the main heap: pages of free chunks inside an arena are
  // returned too, so memory freed by an io thread is given back as well.
  malloc_trim(0);
#endif
}

}  // namespace msup::platform
