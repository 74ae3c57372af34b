// Temporary: replaced by the real seeding.
#include "store/seeding.h"
namespace msup::store {
Result<> setupRacedeskStore(const std::string&, const config::Configuration&, int64_t) { return Ok(); }
}  // namespace msup::store
