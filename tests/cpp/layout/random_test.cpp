#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "layout/random.h"
#include "layout/test_data.h"

namespace faskel::layout {
namespace {

std::array<std::uint8_t, 32> state_bytes(std::array<std::uint64_t, 4> words) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t b = 0; b < 8; ++b) bytes[w * 8 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  }
  return bytes;
}

TEST(Xoshiro, OutputsOfAKnownState) {
  // State (1, 2, 3, 4): the first output is rotl(1 + 4, 23) + 1; the second worked out by hand
  // from the state update.
  auto gen = Xoshiro256pp::from_bytes(state_bytes({1, 2, 3, 4}));
  EXPECT_EQ(gen.next_u64(), 41943041u);
  EXPECT_EQ(gen.next_u64(), 58720359u);
}

TEST(Xoshiro, ZeroBytesFallBackToSplitMix) {
  auto gen = Xoshiro256pp::from_bytes({});
  EXPECT_EQ(gen.state()[0], 0xE220A8397B1DCDAFull);  // SplitMix64's first output from state 0
  for (auto w : gen.state()) EXPECT_NE(w, 0u);
}

TEST(Xoshiro, RowSeedWrapsAround) {
  EXPECT_EQ(row_generator(std::numeric_limits<std::uint64_t>::max(), 1).state(),
            Xoshiro256pp::from_seed(0).state());
  EXPECT_EQ(row_generator(42, 3).state(), Xoshiro256pp::from_seed(45).state());
  EXPECT_NE(Xoshiro256pp::from_seed(42).state(), Xoshiro256pp::from_seed(43).state());
}

// Hands out a fixed script of 32-bit outputs.
struct Scripted {
  std::vector<std::uint32_t> outputs;
  std::size_t used = 0;
  std::uint32_t next_u32() { return outputs.at(used++); }
};

TEST(UniformIndex, RejectsTheBiasedZone) {
  // n = 3: zone = (3 << 30) - 1. 0x55555555 * 3 has low half 0xFFFFFFFF, above the zone, and is
  // rejected; 0x80000000 * 3 = 0x1'80000000 gives index 1.
  Scripted gen{{0x55555555u, 0x80000000u}};
  EXPECT_EQ(uniform_index(gen, 3), 1u);
  EXPECT_EQ(gen.used, 2u);

  // The zone is (n << lz(n)) - 1, so even a power of two rejects the upper half of the low words.
  Scripted top{{0xFFFFFFFFu, 0xFFFFFFFEu}};
  EXPECT_EQ(uniform_index(top, 1u << 31), (1u << 31) - 1);
  EXPECT_EQ(top.used, 2u);
  Scripted one{{0xFFFFFFFFu, 0x7FFFFFFFu}};
  EXPECT_EQ(uniform_index(one, 1), 0u);
  EXPECT_EQ(one.used, 2u);
}

TEST(UniformIndex, SeededDrawsStayBelowN) {
  auto gen = Xoshiro256pp::from_seed(7);
  std::vector<int> seen(5, 0);
  for (int k = 0; k < 5000; ++k) ++seen.at(uniform_index(gen, 5));
  for (int c : seen) EXPECT_GT(c, 850);
}

TEST(Ziggurat, Tables) {
  const auto& t = ziggurat_tables();
  EXPECT_NEAR(t.edge[0], 3.91075795953709, 1e-13);
  EXPECT_EQ(t.edge[1], 3.654152885361009);
  EXPECT_EQ(t.edge[256], 0.0);
  EXPECT_EQ(t.density[256], 1.0);
  for (std::size_t i = 1; i < 256; ++i) EXPECT_LT(t.edge[i + 1], t.edge[i]);
}

TEST(Ziggurat, FirstValuesOfSeed42) {
  auto gen = Xoshiro256pp::from_seed(42);
  for (float e : kSeed42Normals) EXPECT_NEAR(static_cast<float>(standard_normal(gen)), e, 1e-7f);
}

TEST(Ziggurat, MomentsAndTail) {
  auto gen = Xoshiro256pp::from_seed(1);
  const int n = 400000;
  double sum = 0, sum_sq = 0;
  int beyond_tail = 0;
  for (int k = 0; k < n; ++k) {
    const double x = standard_normal(gen);
    sum += x;
    sum_sq += x * x;
    if (std::abs(x) > 3.654152885361009) ++beyond_tail;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.01);
  // P(|x| > R) is about 2.6e-4: roughly a hundred draws come from the tail.
  EXPECT_GT(beyond_tail, 50);
  EXPECT_LT(beyond_tail, 180);
}

}  // namespace
}  // namespace faskel::layout
