// A plausibility check for allocations whose size comes from outside (a count
// in a document, a definition, an option). A size beyond the machine's
// physical memory cannot be held at once, and asking the allocator for it
// may not fail cleanly: an overcommitting system grants it and then ends the
// process while the memory is filled. Callers check first and report an
// error instead.
#pragma once

#include <unistd.h>

namespace talvo {

// Whether `count` elements of `element_bytes` bytes each fit in physical memory.
inline bool fits_in_memory(long double count, long double element_bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGESIZE);
  // Without an answer from the system, assume a terabyte.
  const long double limit = (pages > 0 && page_bytes > 0) ? static_cast<long double>(pages) * page_bytes : 1e12L;
  return count * element_bytes <= limit;
}

}  // namespace talvo
