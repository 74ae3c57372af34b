#pragma once
// Giving freed memory back to the operating system.

namespace msup::platform {

// Returns the allocator's free memory to the operating system where the platform allows it.
// Freed blocks of a large document otherwise stay resident in the allocator's heaps, which keep
// growing to the largest page seen. Costs a walk over the heaps (about a millisecond for a few
// hundred MiB): call it after a large object is destroyed, not per request.
void ReleaseFreeMemory();

}  // namespace msup::platform
