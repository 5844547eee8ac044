// The rounds of a round-robin tournament by the circle method: tasks that each touch two of
// `count` parts (tiles, blocks), offered round by round so that the tasks of a round touch
// disjoint parts.
//
// With an odd count a team without a part joins, and whoever meets it sits the round out. Team
// m = teams − 1 stays in place and the others turn one place a round: in round r team m meets r,
// and pair p >= 1 is {r + p, r − p} mod m. m is odd, so every pair of teams meets in exactly one
// of the m rounds.
#pragma once

#include <cstddef>
#include <utility>

namespace faskel {

// The teams for `count` parts: count, made even.
inline std::size_t round_robin_teams(std::size_t count) { return count + count % 2; }

// Pair p of round r, p < teams / 2 and r < teams − 1 (teams even, at least 2). A team of count or
// more is the one without a part.
inline std::pair<std::size_t, std::size_t> round_robin_pair(std::size_t teams, std::size_t round, std::size_t p) {
  const std::size_t m = teams - 1;
  if (p == 0) return {round, m};
  return {(round + p) % m, (round + m - p) % m};
}

}  // namespace faskel
