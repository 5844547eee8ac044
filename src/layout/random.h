// The seeded generator of the 2D layout: xoshiro256++ seeded through a PCG32 expansion, its
// uniform index below n and its standard normal sampler (a 256-layer ziggurat).
//
// Layouts must come out the same for the same seed on every machine and with any number of
// threads, so every output of these functions is fixed to the bit; nothing here may be replaced by
// a standard library distribution, whose algorithms differ between implementations.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>

namespace faskel::layout {

class Xoshiro256pp {
 public:
  // The state words are the 32 bytes read as four little-endian 64-bit values; 32 zero bytes (a
  // state the generator cannot leave) are replaced by four SplitMix64 outputs started from 0.
  static Xoshiro256pp from_bytes(const std::array<std::uint8_t, 32>& bytes);

  // Expands `seed` into 32 bytes with eight PCG32 steps, then as from_bytes.
  static Xoshiro256pp from_seed(std::uint64_t seed);

  // 32 bytes from the operating system's entropy source, for draws that need no reproducibility.
  static Xoshiro256pp from_entropy();

  // from_seed with a seed, from_entropy without.
  static Xoshiro256pp from_optional_seed(std::optional<std::uint64_t> seed) {
    return seed ? from_seed(*seed) : from_entropy();
  }

  std::uint64_t next_u64() {
    const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  // The high half of the next 64-bit output: its best-mixed bits.
  std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

  const std::array<std::uint64_t, 4>& state() const { return s_; }

 private:
  explicit Xoshiro256pp(const std::array<std::uint64_t, 4>& s) : s_(s) {}
  // Eight 32-bit outputs of a seeding source, each as four little-endian bytes, then as from_bytes.
  static Xoshiro256pp from_words(const std::array<std::uint32_t, 8>& words);
  std::array<std::uint64_t, 4> s_;
};

// The row generator of one point of a sampling pass: seeded with seed + row, wrapping at 2^64.
inline Xoshiro256pp row_generator(std::uint64_t seed, std::uint64_t row) {
  return Xoshiro256pp::from_seed(seed + row);
}

// The generator of draws made without a seed: one per thread, seeded from the entropy source on
// first use, and carried on from call to call.
Xoshiro256pp& thread_generator();

// A uniform index in [0, n), n >= 1: a widening multiply with rejection of the biased zone, so every
// index is exactly equally likely. `Generator` provides next_u32().
template <class Generator>
std::uint32_t uniform_index(Generator& gen, std::uint32_t n) {
  const std::uint32_t zone = (n << std::countl_zero(n)) - 1u;
  while (true) {
    const std::uint64_t p = static_cast<std::uint64_t>(gen.next_u32()) * n;
    if (static_cast<std::uint32_t>(p) <= zone) return static_cast<std::uint32_t>(p >> 32);
  }
}

// The ziggurat's layer edges E[0..256] and the normal density at each edge F[0..256].
struct ZigguratTables {
  std::array<double, 257> edge;
  std::array<double, 257> density;
};
const ZigguratTables& ziggurat_tables();

// One standard normal value; advances `gen` by as many outputs as it consumes.
double standard_normal(Xoshiro256pp& gen);

}  // namespace faskel::layout
