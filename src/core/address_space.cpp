/*
 * Tests whether an anonymous private mapping of the given size succeeds, and releases it at once;
 * zero bytes always succeeds.
 */
#include "core/address_space.h"

#include <sys/mman.h>

namespace faskel {

bool can_map(std::size_t bytes) noexcept {
  if (bytes == 0) return true;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}

}  // namespace faskel
