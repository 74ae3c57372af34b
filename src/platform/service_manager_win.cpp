#include "platform/service_manager.h"

namespace msup::platform {

// The Windows service control manager takes no such messages: a service reports its state
// through the service control API instead.
ServiceManager ServiceManager::FromEnvironment() { return ServiceManager(); }

Result<> ServiceManager::Notify(std::string_view) const { return Ok(); }

}  // namespace msup::platform
