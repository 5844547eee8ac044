#include "distance_sketch.h"

#include <cmath>
#include <limits>

#include "pool.h"

namespace faskel {
namespace {

constexpr std::size_t kRowGrain = 1024;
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
  parallel_for(calc.rows(), kRowGrain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const float* x = calc.embeddings().row(i);
      std::int8_t* q = q_.data() + i * d_;
      float amax = 0.0f;
      bool finite = std::isfinite(half_norms[i]);
      for (std::size_t j = 0; j < d_; ++j) {
        finite = finite && std::isfinite(x[j]);
        amax = std::fabs(x[j]) > amax ? std::fabs(x[j]) : amax;
      }
      if (!finite) {
        usable_[i] = 0;
        continue;
      }
      const float scale = amax / 127.0f;
      double coarse = 0, error = 0, norm = 0;
      for (std::size_t j = 0; j < d_; ++j) {
        float v = scale > 0.0f ? std::nearbyint(x[j] / scale) : 0.0f;
        v = v > 127.0f ? 127.0f : (v < -127.0f ? -127.0f : v);
        q[j] = static_cast<std::int8_t>(v);
        const double c = static_cast<double>(scale) * static_cast<double>(q[j]);  // exact
        const double e = static_cast<double>(x[j]) - c;                          // exact
        coarse += c * c;
        error += e * e;
        norm += static_cast<double>(x[j]) * x[j];
      }
      bounds_[i] = {scale, round_up(std::sqrt(coarse) * inflate), round_up(std::sqrt(error) * inflate),
                    round_up(std::sqrt(norm) * inflate)};
      usable_[i] = 1;
    }
  });
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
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
}

}  // namespace faskel
