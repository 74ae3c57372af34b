#pragma once
// The program as a Windows service: the same executable, started by the service control
// manager, which is told how the start and the stop go and asks the program to stop. On POSIX
// the program is never a service and every call here does nothing.

#include <functional>
#include <optional>
#include <string_view>

namespace msup::platform {

// When the service control manager started this process, runs `run` as the service and
// returns its exit status once it has reported the service stopped with it (a status other
// than 0 as a service-specific exit code); nullopt when it was started otherwise (from a
// console, by a double-click), without calling `run`: the caller then runs as a console
// program. Before `run`, the working folder becomes the one the service's registry key
// Parameters names in its value WorkingFolder, else the executable's folder; a stop request
// from the control manager (stop, shutdown, preshutdown) reaches the program as a console
// interrupt does (platform/interrupt.h). While the start is pending the control manager sees a
// rising checkpoint every few seconds.
std::optional<int> RunAsServiceIfStarted(const std::function<int()>& run);

// True while the program runs as a service.
bool RunningAsService();

// The start has finished: the service runs.
void ReportServiceRunning();

// A stop has begun; it ends within about `wait_ms` milliseconds.
void ReportServiceStopping(unsigned long wait_ms);

// As a service, writes `text` to the Windows event log, as an error of the source
// "multiserver"; otherwise does nothing.
void ReportServiceFailure(std::string_view text);

}  // namespace msup::platform
