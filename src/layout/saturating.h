// Count arithmetic that stops at the ends of the unsigned 64-bit range instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace faskel::layout {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace faskel::layout
