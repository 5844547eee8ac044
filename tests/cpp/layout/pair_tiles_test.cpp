#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/failure.h"
#include "layout/gradient.h"
#include "layout/pair_tiles.h"

namespace faskel::layout {
namespace {

Matrix random_layout(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 5.0f);
  Matrix y(n, 2);
  for (std::size_t e = 0; e < 2 * n; ++e) y.data()[e] = g(rng);
  return y;
}

// `per` pairs of every point with random partners, some of them the point itself, and a few
// unfilled (0, 0) rows, as the sampling leaves them.
PairMatrix random_pairs(std::size_t n, std::size_t per, std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(n - 1));
  PairMatrix p(n * per);
  for (std::size_t r = 0; r < n * per; ++r) {
    const std::uint32_t i = static_cast<std::uint32_t>(r / per), roll = pick(rng);
    if (roll % 97 == 0) continue;  // stays (0, 0)
    p(r, 0) = i;
    p(r, 1) = roll % 89 == 0 ? i : pick(rng);
  }
  return p;
}

const PairWeights kPhases[] = {{.mid_near = 1000.0f, .neighbor = 2.0f, .far = 1.0f},
                                {.mid_near = 3.0f, .neighbor = 3.0f, .far = 1.0f},
                                {.mid_near = 0.0f, .neighbor = 1.0f, .far = 1.0f}};

TEST(PairTiles, AgreeWithTheChunkedGradientUpToTheOrderOfTheSums) {
  // Sizes that give the fewest blocks, sub-blocks and a ragged last block, and the most blocks.
  for (const std::size_t n : {8000u, 50021u, 140000u}) {
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    PairSet pairs{random_pairs(n, 15, rng), random_pairs(n, 7, rng), random_pairs(n, 30, rng)};
    const PairSet copy{pairs.neighbor_pairs, pairs.mn_pairs, pairs.fp_pairs};
    ASSERT_TRUE(PairTiles::fits(pairs, 2));
    const PairTiles tiles(std::move(pairs), n);
    const Matrix y = random_layout(n, 7);
    // Made by the first phase, then written over by the next ones, as the iterations reuse it.
    Matrix got;
    for (const PairWeights& w : kPhases) {
      const Matrix want = iteration_gradient(y, copy.neighbor_pairs, copy.mn_pairs, copy.fp_pairs, w);
      tiles.gradient(y, w, got);
      // The same contributions summed in another order: a few units in the last place of the
      // largest contribution to an element, which the element's size bounds from below here.
      std::size_t far_off = 0;
      for (std::size_t e = 0; e < 2 * n; ++e) {
        const float tolerance = 1e-4f * std::max(1.0f, std::fabs(want.data()[e]));
        far_off += !(std::fabs(got.data()[e] - want.data()[e]) <= tolerance);
      }
      EXPECT_EQ(far_off, 0u) << n;
    }
  }
}

TEST(PairTiles, OneContributionPerElementHasTheChunkedBits) {
  // Every point in exactly one pair: no sum to order, so the bits must be those of the chunks, for
  // each kind with its own constants and sign, and pairs within and across blocks.
  const std::size_t n = 60000;
  const Matrix y = random_layout(n, 3);
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::shuffle(order.begin() + n / 2, order.end(), std::mt19937(5));  // the second half across blocks
  std::vector<std::uint32_t> values;
  for (std::size_t k = 0; k + 1 < n; k += 2) values.insert(values.end(), {order[k], order[k + 1]});
  const PairMatrix matched(values.size() / 2, 2, values), none;
  for (int kind = 0; kind < 3; ++kind) {
    PairSet pairs{kind == 0 ? matched : none, kind == 1 ? matched : none, kind == 2 ? matched : none};
    const PairTiles tiles(PairSet{pairs.neighbor_pairs, pairs.mn_pairs, pairs.fp_pairs}, n);
    const PairWeights w{.mid_near = 990.03f, .neighbor = 2.0f, .far = 1.0f};
    const Matrix want = iteration_gradient(y, pairs.neighbor_pairs, pairs.mn_pairs, pairs.fp_pairs, w);
    Matrix got = random_layout(n, 11);  // whatever it held is written over
    tiles.gradient(y, w, got);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), 2 * n * sizeof(float)), 0) << kind;
  }
}

TEST(PairTiles, ShapesTheyTakeAndIndicesTheyRefuse) {
  const PairMatrix two(1), three(1, 3);
  EXPECT_TRUE(PairTiles::fits(PairSet{two, two, two}, 2));
  EXPECT_FALSE(PairTiles::fits(PairSet{two, two, two}, 3));
  EXPECT_FALSE(PairTiles::fits(PairSet{two, three, two}, 2));
  EXPECT_THROW(PairTiles(PairSet{PairMatrix(10, 2, std::vector<std::uint32_t>(20, 1)), PairMatrix(1),
                                 PairMatrix(1, 2, {3, 9000})},
                         9000),
               Failure);
  const PairTiles tiles(PairSet{PairMatrix(1), PairMatrix(1), PairMatrix(1)}, 9000);
  Matrix g;
  EXPECT_THROW(tiles.gradient(Matrix(8999, 2), PairWeights{.mid_near = 1, .neighbor = 1, .far = 1}, g), Failure);
  g = Matrix(9000, 2);
  std::fill(g.data(), g.data() + 2 * 9000, std::nanf(""));
  tiles.gradient(random_layout(9000, 1), PairWeights{.mid_near = 1, .neighbor = 1, .far = 1}, g);
  for (std::size_t e = 0; e < 2 * 9000; ++e) ASSERT_EQ(g.data()[e], 0.0f);  // only (0, 0) pairs
}

}  // namespace
}  // namespace faskel::layout
