// What the static C++ library expects of a newer C library than the one the portable build
// links against (glibc 2.31, Debian 11). libstdc++.a of GCC 12 was built against glibc 2.36 and
// refers to two of its symbols; an older C library lacks them, so the program defines them.
// Linked only where the C library lacks them (src/CMakeLists.txt checks), into each program
// directly: the references come from libstdc++.a, which is linked after every other library.

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {

// glibc 2.32+ sets this to 1 while the process has a single thread, letting libstdc++ skip
// atomic instructions for reference counts. Always 0 here: the atomic path, right in any case.
char __libc_single_threaded = 0;

// glibc 2.36+: random bits that cannot fail, for std::random_device. getrandom waits once at
// boot until the kernel's generator is seeded, then always gives 4 bytes.
uint32_t arc4random(void) {
  uint32_t value = 0;
  for (;;) {
    ssize_t n = getrandom(&value, sizeof(value), 0);
    if (n == static_cast<ssize_t>(sizeof(value))) return value;
    if (n < 0 && errno != EINTR) std::abort();  // no random source at all (a pre-3.17 kernel)
  }
}

}  // extern "C"
