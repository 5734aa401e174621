#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime exports this; GCC 12 ships no header that declares it.
extern "C" std::size_t
__sanitizer_get_current_allocated_bytes();  // NOLINT(bugprone-reserved-identifier)
#else
#include <malloc.h>
#endif

// The bytes this process has allocated and not freed, for the tests that bound what a hostile
// peer can make the hub or the follower hold. Live bytes rather than resident memory: the
// allocator keeps freed memory for later, and AddressSanitizer keeps it in quarantine.
namespace kestrova::hub {

inline std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace kestrova::hub
