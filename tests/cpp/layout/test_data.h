// Inputs shared by the layout tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.h"
#include "core/matrix.h"
#include "layout/pair_matrix.h"

namespace faskel::layout {

// n × d standard-normal values in row-major order from a Mersenne twister seeded `seed`; with
// `integers`, values from {0, 1, 2, 3} instead, so that distances tie often.
inline Matrix random_matrix(std::size_t n, std::size_t d, unsigned seed, bool integers = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::uniform_int_distribution<int> small(0, 3);
  std::vector<float> v(n * d);
  for (auto& x : v) x = integers ? static_cast<float>(small(rng)) : g(rng);
  return Matrix(n, d, std::move(v));
}

// The pairs (i, (i + 1) mod n): every point paired with the next one around a ring.
inline PairMatrix ring_pairs(std::uint32_t n) {
  PairMatrix ring(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    ring(i, 0) = i;
    ring(i, 1) = (i + 1) % n;
  }
  return ring;
}

// The first standard-normal values of the layout's generator seeded 42.
inline constexpr float kSeed42Normals[] = {-0.8393339f, -0.8659214f, -0.5372081f, 0.1534709f,
                                           0.1105609f,  -1.0198640f, -0.4524747f, -0.0842590f};

}  // namespace faskel::layout
