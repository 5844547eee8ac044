// Growing a vector ahead of an append without giving up geometric growth.
#pragma once

#include <cstddef>
#include <vector>

namespace faskel {

// Room for `extra` more elements. A step that must fail before it changes anything reserves before
// it appends; reserving exactly size() + 1 there would copy the whole vector at every append, so
// the capacity at least doubles whenever it has to grow, and n appends cost O(n) copies in all.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t extra) {
  const std::size_t needed = v.size() + extra;
  if (needed > v.capacity()) v.reserve(needed > 2 * v.capacity() ? needed : 2 * v.capacity());
}

}  // namespace faskel
