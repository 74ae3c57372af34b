#include <sys/stat.h>

#include "platform/file_mode.h"

namespace msup::platform {

bool KeepsEveryPermissionBit() { return true; }

FileMode SetCreationMask(FileMode mask) {
  return static_cast<FileMode>(::umask(static_cast<mode_t>(mask & 0777)));
}

}  // namespace msup::platform
