// Memory for inputs of any length.
//
// A plausibility check for allocations whose size comes from outside (a count
// in a document, a definition, an option). A size beyond the machine's
// physical memory cannot be held at once, and asking the allocator for it
// may not fail cleanly: an overcommitting system grants it and then ends the
// process while the memory is filled. Callers check first and report an
// error instead.
//
// Room in a list that grows item by item, without the quadratic cost of
// reserving the exact new size each time, also near a memory limit.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

namespace talvo {

// Whether `count` elements of `element_bytes` bytes each fit in physical memory.
inline bool fits_in_memory(long double count, long double element_bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGESIZE);
  // Without an answer from the system, assume a terabyte.
  const long double limit = (pages > 0 && page_bytes > 0) ? static_cast<long double>(pages) * page_bytes : 1e12L;
  return count * element_bytes <= limit;
}

// Makes room in `list` for `extra` more elements, so that adding them moves
// nothing. Room already there is kept; otherwise the capacity grows to at
// least twice what it was, so that making room once per item of a long input
// costs amortised linear time, as push_back does. Near a memory limit, where
// doubling is refused, smaller steps are tried in turn, down to an eighth of
// the capacity more, but never less: a step of a few items would move the
// whole list once per item, and a call near the limit would take quadratic
// time to succeed or fail. As every growth is by about 9/8 at least, a list
// filled this way has moved at most about nine times as many elements as it
// holds, whatever the allocator refused on the way. False, with the list
// unchanged, when no such growth can be had: beyond the list's largest size,
// or refused by the allocator.
template <class T, class Allocator>
[[nodiscard]] bool make_room(std::vector<T, Allocator>& list, std::size_t extra) {
  if (extra > list.max_size() - list.size()) return false;
  const std::size_t needed = list.size() + extra;
  const std::size_t capacity = list.capacity();
  if (needed <= capacity) return true;
  const auto reserve = [&list](std::size_t count) {
    try {
      list.reserve(count);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  };
  // The capacity grows by capacity / divisor: doubling, then a half, a
  // quarter and an eighth more.
  constexpr std::size_t smallest_step_divisor = 8;
  for (std::size_t divisor = 1; divisor <= smallest_step_divisor; divisor *= 2) {
    const std::size_t step = capacity / divisor;
    const std::size_t grown = step > list.max_size() - capacity ? list.max_size() : capacity + step;
    const std::size_t target = grown > needed ? grown : needed;
    if (reserve(target)) return true;
    // Every smaller step asks for the same room: it has been refused.
    if (target == needed) return false;
  }
  return false;
}

}  // namespace talvo
