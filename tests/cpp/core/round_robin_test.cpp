#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "core/round_robin.h"

namespace faskel {
namespace {

// For every part count up to 65 (odd ones with the partless team): each round touches every team
// exactly once, and every two parts meet in exactly one round, in one orientation.
TEST(RoundRobin, EveryRoundDisjointAndEveryPairOnce) {
  for (std::size_t count = 1; count <= 65; ++count) {
    const std::size_t teams = round_robin_teams(count);
    ASSERT_EQ(teams % 2, 0u);
    ASSERT_GE(teams, count);
    ASSERT_LE(teams, count + 1);
    std::vector<int> met(teams * teams, 0);
    for (std::size_t r = 0; r + 1 < teams; ++r) {
      std::vector<int> seen(teams, 0);
      for (std::size_t p = 0; p < teams / 2; ++p) {
        const auto [a, b] = round_robin_pair(teams, r, p);
        ASSERT_LT(a, teams);
        ASSERT_LT(b, teams);
        ASSERT_NE(a, b) << count << " " << r << " " << p;
        ++seen[a];
        ++seen[b];
        ++met[a * teams + b];
        ++met[b * teams + a];
      }
      for (std::size_t t = 0; t < teams; ++t) EXPECT_EQ(seen[t], 1) << count << " round " << r << " team " << t;
    }
    for (std::size_t a = 0; a < teams; ++a) {
      for (std::size_t b = 0; b < teams; ++b) EXPECT_EQ(met[a * teams + b], a == b ? 0 : 1) << count;
    }
  }
  EXPECT_EQ(round_robin_teams(0), 0u);
}

// Worked by hand for six teams (m = 5): in round r team 5 meets r first, then r + p meets r − p
// mod 5.
TEST(RoundRobin, PairsOfARoundInTheirOrder) {
  using Pair = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(round_robin_pair(6, 0, 0), Pair(0, 5));
  EXPECT_EQ(round_robin_pair(6, 0, 1), Pair(1, 4));
  EXPECT_EQ(round_robin_pair(6, 0, 2), Pair(2, 3));
  EXPECT_EQ(round_robin_pair(6, 3, 0), Pair(3, 5));
  EXPECT_EQ(round_robin_pair(6, 3, 1), Pair(4, 2));
  EXPECT_EQ(round_robin_pair(6, 3, 2), Pair(0, 1));
  EXPECT_EQ(round_robin_pair(2, 0, 0), Pair(0, 1));
}

}  // namespace
}  // namespace faskel
