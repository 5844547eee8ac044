// Helpers shared by the C++ tests: row lists written inline, seeded random rows, the text of a
// Failure, and the bits of a float.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/matrix.h"

namespace faskel {

inline RowList rows(const std::vector<std::vector<float>>& r) { return RowList::from_rows(r); }

// n rows of d standard-normal values, drawn row after row from a Mersenne twister seeded `seed`.
inline std::vector<std::vector<float>> random_rows(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& r : out) {
    for (auto& x : r) x = normal(rng);
  }
  return out;
}

// The text of the Failure that f throws, or "no failure".
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "no failure";
}

inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

}  // namespace faskel
