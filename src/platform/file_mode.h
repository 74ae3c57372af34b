#pragma once
// Permission bits of files and folders, written as on POSIX (0644, 0755...).

#include <cstdint>

namespace msup::platform {

// The permission bits of a file or folder (07777 at most). On POSIX they are the file's mode
// bits, and a mode given for a new file or folder is reduced by the umask. On Windows only the
// owner's write bit (0200) has an effect: without it a new file, or a file whose permissions
// are set, is read-only; every other bit is ignored. Windows reports 0666 for a writable file,
// 0444 for a read-only one and 0777 for a folder.
using FileMode = std::uint32_t;

// True where files and folders keep every permission bit they are given (POSIX); false where
// only the owner's write bit has an effect (Windows, as described above).
bool KeepsEveryPermissionBit();

// Sets the mask that reduces the mode given for a new file or folder (the umask) and returns
// the previous one. The mask belongs to the whole process. Windows has no such mask: nothing
// changes there, and 0 is returned.
FileMode SetCreationMask(FileMode mask);

}  // namespace msup::platform
