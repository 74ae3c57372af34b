#pragma once
// A temporary folder's free space as tests want it: plenty. The machine's own disk is shared with
// other work and its free share moves; the front refuses temporary files when less than a tenth
// is free, so a test that is not about disk space must not read the real one.

#include <cstdint>

#include "platform/temp_file.h"
#include "util/error.h"

namespace msup::testing {

inline Result<platform::DiskSpace> RoomyDisk() {
  return platform::DiskSpace{uint64_t{100} << 30, uint64_t{50} << 30};
}

}  // namespace msup::testing
