#include <nlohmann/json.hpp>

#include "store/json_store.h"

namespace msup::store {}  // namespace msup::store
