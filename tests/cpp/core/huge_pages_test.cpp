/*
 * Tests map_huge and unmap_huge: sizes from zero to several megabytes map non-null, 2 MiB-aligned,
 * zeroed and writable; sizes past the address space give null; HugeArray throws bad_alloc on
 * overflowing counts and leaves a moved-from array empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include "core/huge_pages.h"

namespace faskel {
namespace {

TEST(HugePages, MappingsAreZeroedAlignedAndWritable) {
  // 2 MiB + 3 bytes spills three bytes into a second 2 MiB unit.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, (std::size_t{2} << 20) + 3, std::size_t{9} << 20}) {
    auto* p = static_cast<unsigned char*>(map_huge(bytes));
    ASSERT_NE(p, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::size_t{2} << 20), 0u) << bytes;
    for (std::size_t e = 0; e < bytes; e += 4093) ASSERT_EQ(p[e], 0) << e;
    if (bytes > 0) p[bytes - 1] = 7;
    unmap_huge(p, bytes);
  }
  // Unmapping null with a nonzero size must be harmless.
  unmap_huge(nullptr, 5);
}

TEST(HugePages, SizesBeyondTheAddressSpaceAreRefused) {
  EXPECT_EQ(map_huge(std::numeric_limits<std::size_t>::max()), nullptr);
  EXPECT_EQ(map_huge(std::numeric_limits<std::size_t>::max() / 2), nullptr);
  EXPECT_THROW(HugeArray<std::uint64_t>(std::numeric_limits<std::size_t>::max() / 8), std::bad_alloc);
  HugeArray<std::uint16_t> a(1000), b;
  a.get()[999] = 3;
  b = std::move(a);
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_EQ(b.get()[999], 3);
  // Move assignment leaves the source with a null pointer.
  EXPECT_EQ(a.get(), nullptr);
}

}  // namespace
}  // namespace faskel
