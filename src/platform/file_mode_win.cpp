// Windows keeps only a read-only attribute, and files are created through the Windows API,
// which knows no creation mask.

#include "platform/file_mode.h"

namespace msup::platform {

bool KeepsEveryPermissionBit() { return false; }

FileMode SetCreationMask(FileMode) { return 0; }

}  // namespace msup::platform
