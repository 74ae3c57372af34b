// The health-check answer decoder: any body an instance (or whatever else holds its port) sends
// is a record or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/healthcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)msup::core::DecodeHealthCheck(body);
  return 0;
}
