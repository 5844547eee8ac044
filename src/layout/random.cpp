/*
 * Seeds xoshiro256++ generators and draws standard normal values from them. A 64-bit seed becomes
 * eight words through repeated PCG-style steps. The words become 32 little-endian bytes, and the
 * bytes become four state words. An all-zero state is refilled from splitmix64. standard_normal
 * samples a 256-layer ziggurat whose edge and density tables are built once, on first use. Each
 * thread gets its own generator, seeded from std::random_device.
 */
#include "layout/random.h"

#include <cmath>
#include <random>

namespace faskel::layout {
namespace {

// Adds a fixed increment to the state, then mixes the result; here it only refills an all-zero
// seed, starting from state 0.
std::uint64_t splitmix64(std::uint64_t& state) {
  state += 11400714819323198485ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 13787848793156543929ull;
  z = (z ^ (z >> 27)) * 10723151780598845931ull;
  return z ^ (z >> 31);
}

// Advances the state linearly, then returns an xorshift of it rotated right by its top five bits
// (0 to 31).
std::uint32_t pcg32_step(std::uint64_t& state) {
  state = state * 6364136223846793005ull + 11634580027462260723ull;
  const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  const auto r = static_cast<int>(state >> 59);
  return std::rotr(x, r);
}

// A double with sign 0, the given biased exponent and the top 52 bits of `bits` as mantissa.
double with_exponent(std::uint64_t bits, std::uint64_t biased_exponent) {
  // With exponent 1024 the result lies in [2, 4); with 1023 it lies in [1, 2).
  return std::bit_cast<double>((biased_exponent << 52) | (bits >> 12));
}

// Published constants of the 256-layer normal ziggurat: the start of the tail and the layer area.
constexpr double kTailStart = 3.654152885361008796;
constexpr double kLayerArea = 0.00492867323399;

}  // namespace

// Byte 0 becomes the lowest byte of word 0.
Xoshiro256pp Xoshiro256pp::from_bytes(const std::array<std::uint8_t, 32>& bytes) {
  std::array<std::uint64_t, 4> s{};
  bool all_zero = true;
  for (std::size_t w = 0; w < 4; ++w) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(bytes[w * 8 + b]) << (8 * b);
    s[w] = v;
    all_zero = all_zero && v == 0;
  }
  // Xoshiro never leaves an all-zero state, so this state is replaced.
  if (all_zero) {
    std::uint64_t state = 0;
    for (auto& word : s) word = splitmix64(state);
  }
  return Xoshiro256pp(s);
}

Xoshiro256pp Xoshiro256pp::from_words(const std::array<std::uint32_t, 8>& words) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t k = 0; k < 8; ++k) {
    // Packed little-endian, matching the byte order that from_bytes reads.
    for (std::size_t b = 0; b < 4; ++b) bytes[k * 4 + b] = static_cast<std::uint8_t>(words[k] >> (8 * b));
  }
  return from_bytes(bytes);
}

Xoshiro256pp Xoshiro256pp::from_seed(std::uint64_t seed) {
  std::array<std::uint32_t, 8> words{};
  // seed is a local copy, advanced once per word.
  for (auto& word : words) word = pcg32_step(seed);
  return from_words(words);
}

Xoshiro256pp Xoshiro256pp::from_entropy() {
  std::random_device device;
  std::array<std::uint32_t, 8> words{};
  for (auto& word : words) word = device();
  return from_words(words);
}

Xoshiro256pp& thread_generator() {
  thread_local Xoshiro256pp gen = Xoshiro256pp::from_entropy();
  return gen;
}

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = [] {
    ZigguratTables t{};
    auto& e = t.edge;
    // Gives the base strip, of height density(kTailStart), the same area as every other layer.
    e[0] = kLayerArea / std::exp(-kTailStart * kTailStart / 2.0);
    e[1] = kTailStart;
    for (std::size_t i = 1; i <= 254; ++i) {
      // Each edge is solved so that the layer between e[i + 1] and e[i] has area kLayerArea.
      e[i + 1] = std::sqrt(-2.0 * std::log(kLayerArea / e[i] + std::exp(-e[i] * e[i] / 2.0)));
    }
    e[256] = 0.0;
    for (std::size_t i = 0; i <= 256; ++i) t.density[i] = std::exp(-e[i] * e[i] / 2.0);
    return t;
  }();
  return tables;
}

double standard_normal(Xoshiro256pp& gen) {
  const ZigguratTables& t = ziggurat_tables();
  while (true) {
    const std::uint64_t bits = gen.next_u64();
    // The low eight bits pick the layer; the mantissa comes only from the top 52 bits.
    const std::size_t i = bits & 0xff;
    const double u = with_exponent(bits, 1024) - 3.0;  // [2, 4) shifted to [-1, 1)
    const double x = t.edge[i] * u;
    // x lies under the next layer's edge, so the curve surely covers it.
    if (std::abs(x) < t.edge[i + 1]) return x;
    if (i == 0) {
      // The tail beyond the base layer, by Marsaglia's exponential method: a and c are uniform in
      // (0, 1], so their logarithms are finite.
      constexpr double kOpenShift = 1.0 - 0x1p-53;
      double xt = 0.0;
      while (true) {
        const double a = with_exponent(gen.next_u64(), 1023) - kOpenShift;
        const double c = with_exponent(gen.next_u64(), 1023) - kOpenShift;
        xt = std::log(a) / kTailStart;
        const double yt = std::log(c);
        if (xt * xt <= -2.0 * yt) break;
      }
      return u < 0.0 ? xt - kTailStart : kTailStart - xt;
    }
    // Accepts x when its density lies above a uniform point between the two layer densities.
    const double r = static_cast<double>(gen.next_u64() >> 11) * 0x1p-53;
    const double threshold = r * (t.density[i] - t.density[i + 1]) + t.density[i + 1];
    if (std::exp(x * x * -0.5) > threshold) return x;
  }
}

}  // namespace faskel::layout
