#include "platform/service.h"

namespace msup::platform {

// A POSIX service manager starts the program as any program: it runs as it does in a terminal.
std::optional<int> RunAsServiceIfStarted(const std::function<int()>&) { return std::nullopt; }
bool RunningAsService() { return false; }
void ReportServiceRunning() {}
void ReportServiceStopping(unsigned long) {}
void ReportServiceFailure(std::string_view) {}

}  // namespace msup::platform
