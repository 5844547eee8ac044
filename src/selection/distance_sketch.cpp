#include "selection/distance_sketch.h"

#include <bit>
#include <cmath>
#include <limits>

#include "core/pool.h"
#include "core/target_clones.h"

namespace faskel::selection {
namespace {

// Rows per task of the sketch: each quantises one row.
constexpr std::size_t kSketchRowGrain = 1024;
constexpr double kFloatUnit = 0x1p-24;  // unit roundoff of float

// v rounded up to a float (a bound stays a bound).
float round_up(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

inline std::int32_t dot_i8(const std::int8_t* x, const std::int8_t* y, std::size_t d) {
  // |q| <= 127 and d <= 65536 keep every partial sum far inside 32 bits.
  std::int32_t s = 0;
  for (std::size_t j = 0; j < d; ++j) s += static_cast<std::int32_t>(x[j]) * static_cast<std::int32_t>(y[j]);
  return s;
}

}  // namespace

DistanceSketch::DistanceSketch(const DistanceCalculator& calc)
    : d_(calc.cols()), q_(calc.rows() * calc.cols()), bounds_(calc.rows()), usable_(calc.rows()) {
  // The float kernel adds ceil(d/8) products per lane and then the eight lanes pairwise: its error
  // is at most γ·Σ|x_j·y_j| with γ = k·u/(1 − k·u), k = ceil(d/8) + 4 (with room to spare).
  const double k = static_cast<double>((d_ + 7) / 8 + 4);
  gamma_ = k * kFloatUnit / (1.0 - k * kFloatUnit) * 1.01;
  // A product below the float range loses up to half the smallest subnormal; sums of subnormals
  // are exact.
  underflow_ = static_cast<double>(d_ + 8) * 0x1p-149;
  // Double sums of d squares lose at most about d·2^-53 of their value.
  const double inflate = 1.0 + static_cast<double>(d_ + 16) * 0x1p-52;
  const auto& half_norms = calc.half_norms();
  parallel_for(calc.rows(), kSketchRowGrain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      usable_[i] = sketch_row(calc.embeddings().row(i), half_norms[i], q_.data() + i * d_, bounds_[i], inflate);
    }
  });
}

// Quantises one row; false when the row (or its half norm) is not finite and so has no bound.
FASKEL_AVX2_CLONES
bool DistanceSketch::sketch_row(const float* x, float half_norm, std::int8_t* q, RowBound& bound,
                                double inflate) const {
  const std::size_t d = d_;  // a local: the int8 stores below may alias any member
  // The largest magnitude, from the bits: for non-negative floats they order like integers, and
  // NaN and infinity lie above the largest finite value, so one maximum also tests finiteness.
  constexpr std::uint32_t kLargest = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::max());
  std::uint32_t top = 0;
  for (std::size_t j = 0; j < d; ++j) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(x[j]) & 0x7fffffffu;
    top = b > top ? b : top;
  }
  if (top > kLargest || (std::bit_cast<std::uint32_t>(half_norm) & 0x7fffffffu) > kLargest) return false;
  const float amax = std::bit_cast<float>(top);
  // Any integers would do: the norms below are of what these ones lose. Rounding to nearest
  // keeps that small.
  const float scale = amax / 127.0f;
  const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    float v = x[j] * inverse;
    v = v > 127.0f ? 127.0f : (v < -127.0f ? -127.0f : v);
    q[j] = static_cast<std::int8_t>(static_cast<std::int32_t>(v + (v < 0.0f ? -0.5f : 0.5f)));
  }
  // Four partial sums each: the order is free here, the inflation covers the rounding of any.
  double c0 = 0, c1 = 0, c2 = 0, c3 = 0, e0 = 0, e1 = 0, e2 = 0, e3 = 0, n0 = 0, n1 = 0, n2 = 0, n3 = 0;
  const double sd = scale;
  auto add = [&](std::size_t j, double& c_sum, double& e_sum, double& n_sum) {
    const double xv = x[j];
    const double c = sd * static_cast<double>(q[j]);  // exact
    const double e = xv - c;                          // exact
    c_sum += c * c;
    e_sum += e * e;
    n_sum += xv * xv;
  };
  std::size_t j = 0;
  for (; j + 4 <= d; j += 4) {
    add(j, c0, e0, n0);
    add(j + 1, c1, e1, n1);
    add(j + 2, c2, e2, n2);
    add(j + 3, c3, e3, n3);
  }
  for (; j < d; ++j) add(j, c0, e0, n0);
  const double coarse = (c0 + c1) + (c2 + c3), error = (e0 + e1) + (e2 + e3), norm = (n0 + n1) + (n2 + n3);
  bound = {scale, round_up(std::sqrt(coarse) * inflate), round_up(std::sqrt(error) * inflate),
           round_up(std::sqrt(norm) * inflate)};
  return true;
}

FASKEL_AVX2_CLONES
void DistanceSketch::lower_bounds(const DistanceCalculator& calc, std::size_t a, std::size_t i0,
                                  std::size_t i1, double* out) const {
  const float* half_norms = calc.half_norms().data();
  const RowBound& ba = bounds_[a];
  const std::int8_t* qa = q_.data() + a * d_;
  const double ha = half_norms[a];
  // The integer dot products first, then the bounds across the rows, where they vectorise.
  for (std::size_t i = i0; i < i1; ++i) out[i - i0] = static_cast<double>(dot_i8(q_.data() + i * d_, qa, d_));
  // Per-query parts of the bound, with 1e-15 of slack on every term for the rounding of this
  // double arithmetic itself (each operation here is within about 1.1e-16 of exact).
  constexpr double kSlack = 1e-15;
  const double scale_a = ba.scale;
  const double coarse_plus_error_a = static_cast<double>(ba.coarse_norm) + ba.error_norm;
  const double error_a = ba.error_norm;
  const double norm_a = ba.norm;
  // The calculator's float result: its dot product is off by at most γ·‖x_i‖‖x_a‖ plus what its
  // products lose to underflow, and the subtraction and the addition after it by one rounding
  // each of what they add up: u·(2.01·(h_i + ‖x_i‖‖x_a‖(1 + γ)) + h_a).
  const double per_norms = gamma_ + 2.01 * kFloatUnit * (1.0 + gamma_) + kSlack;
  const double per_hi = 2.01 * kFloatUnit + kSlack;
  const double constant = underflow_ + (kFloatUnit + kSlack) * ha;
  for (std::size_t i = i0; i < i1; ++i) {
    const RowBound& bi = bounds_[i];
    const double hi = half_norms[i];
    // x_i·x_a = (scale_i q_i)·(scale_a q_a) + (what the rounding lost), bounded by Cauchy–Schwarz:
    // |lost| <= ‖c_i‖‖e_a‖ + ‖e_i‖‖c_a‖ + ‖e_i‖‖e_a‖.
    const double coarse = static_cast<double>(bi.scale) * scale_a * out[i - i0];
    const double lost = static_cast<double>(bi.coarse_norm) * error_a + static_cast<double>(bi.error_norm) * coarse_plus_error_a;
    const double norms = static_cast<double>(bi.norm) * norm_a;
    const double error = lost * (1.0 + kSlack) + norms * per_norms + hi * per_hi + constant +
                         kSlack * std::fabs(coarse);
    const double bound = ((hi + ha) - coarse) - error;
    out[i - i0] = usable_[i] ? bound : -std::numeric_limits<double>::infinity();
  }
  // Rows held divided by 2^e: their bounds, like their distances, go back by 2^2e (exactly, in
  // double).
  if (calc.exponent() != 0) {
    const double unit = std::ldexp(1.0, 2 * calc.exponent());
    for (std::size_t i = i0; i < i1; ++i) out[i - i0] *= unit;
  }
}

}  // namespace faskel::selection
