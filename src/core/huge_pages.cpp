#include "core/huge_pages.h"

#include <cstdint>
#include <limits>

#include <sys/mman.h>

namespace faskel {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t rounded_up(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* map_huge(std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  if (bytes > std::numeric_limits<std::size_t>::max() / 2 - kHugePage) return nullptr;
  const std::size_t size = rounded_up(bytes);
  // One huge page more than needed, so that a boundary of 2 MB lies within the first; the ends
  // beyond the aligned part are returned at once.
  void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(mapped, aligned - start);
  if (aligned + size < start + size + kHugePage) {
    munmap(reinterpret_cast<void*>(aligned + size), start + size + kHugePage - (aligned + size));
  }
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(p, size, MADV_HUGEPAGE);  // advice: where it is refused, the pages are ordinary ones
#endif
  return p;
}

void unmap_huge(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) munmap(p, rounded_up(bytes == 0 ? 1 : bytes));
}

}  // namespace faskel
