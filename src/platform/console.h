#pragma once
// The console window the program runs in. On Windows a console shows bytes in its own code
// page and closes with the last program attached to it; nothing here has an effect on POSIX.

namespace msup::platform {

// Readies the console; call first in main, before anything is logged or any instance starts.
// On Windows:
//  - a process without a console (started by a service wrapper or a scheduler) makes one for
//    itself, hidden, so that console interrupts reach its instances as they reach it; its
//    standard handles stay what they were;
//  - when standard error is a console, log lines are written to it as UTF-16 (WriteConsoleW),
//    which it shows whatever its code page; redirected, they stay UTF-8 bytes;
//  - notes whether this process was started alone on its console (from Explorer, by a
//    double-click: the window closes as soon as the program ends).
void PrepareConsole();

// Before a failed start ends the process: when the program was started alone on its console
// and reads from it, writes "Press Enter to close this window." and waits for Enter, so that
// the reason stays readable. Returns at once otherwise.
void HoldConsoleWindowBeforeExit();

}  // namespace msup::platform
