#pragma once
// Ending this process on the spot.

namespace msup::platform {

// Ends this process with `status` at once, from any thread, after flushing the C streams: no
// destructors, no exit handlers, and on Windows none of the libraries' detach routines either,
// which ExitProcess (what the C runtime's _Exit calls) runs after ending every other thread
// wherever it is; one that needs a lock such a thread held waits forever. For where the process
// cannot unwind; everywhere else main returns.
[[noreturn]] void EndProcessNow(int status);

}  // namespace msup::platform
