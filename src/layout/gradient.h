// The gradient of one PaCMAP iteration over the three pair kinds.
//
// Near pairs (neighbours, mid-near) draw their points together, far pairs drive them apart; each
// kind has its constants a and b and the phase weight w, and a pair at squared layout distance s
// contributes δ · (b / ((a + 1 + s)²)) · w with δ = Y[i] - Y[j].
//
// The pairs go in chunks of 131072 consecutive rows of one kind: each chunk is summed in row
// order into a partial gradient of its own that starts at zero, and the partials are added to the
// result in chunk order (neighbour chunks, then mid-near, then far). The partials may be computed
// on any worker, so the gradient is the same bits for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix.h"
#include "layout/pair_matrix.h"

namespace faskel::layout {

// The phase weights of one iteration.
struct PairWeights {
  float mid_near;
  float neighbor;
  float far;
};

// A pair kind: its phase weight, its constants a and b, and whether it drives its points apart.
struct PairKind {
  float PairWeights::*weight;
  float a;
  float b;
  bool far;
};

// The three kinds, in the order in which both ways of summing the gradient add them.
struct PairKinds {
  PairKind neighbor;
  PairKind mid_near;
  PairKind far;
};

inline constexpr PairKinds kPairKinds = {
    .neighbor = {.weight = &PairWeights::neighbor, .a = 10.0f, .b = 20.0f, .far = false},
    .mid_near = {.weight = &PairWeights::mid_near, .a = 10000.0f, .b = 20000.0f, .far = false},
    .far = {.weight = &PairWeights::far, .a = 1.0f, .b = 2.0f, .far = true},
};

// Rows of a pair matrix per chunk.
inline constexpr std::size_t kGradientChunkRows = 131072;

// Adds the contributions of pairs rows [r0, r1) of `pairs`, in row order, to `partial` (n × dims,
// row-major, usually zero on entry). A pair (i, i) adds nothing. Returns the first point index of
// n or more that it met (its pairs are skipped), or kNoBadIndex when there was none. y: n × dims.
inline constexpr std::size_t kNoBadIndex = static_cast<std::size_t>(-1);
std::size_t pair_kind_gradient(const Matrix& y, const PairMatrix& pairs, std::size_t r0, std::size_t r1,
                               float weight, float a, float b, bool far, float* partial);

// The chunk partials of one iteration, kept between iterations so that they are allocated once.
class GradientWorkspace {
 public:
  std::vector<float>& buffers(std::size_t count, std::size_t size);

 private:
  std::vector<float> values_;
};

// G, shaped like y (n × dims). A pair index of n or more ends the call with the internal failure
// for an index out of bounds.
Matrix iteration_gradient(const Matrix& y, const PairMatrix& neighbor_pairs,
                                   const PairMatrix& mn_pairs, const PairMatrix& fp_pairs, PairWeights weights,
                                   GradientWorkspace& workspace);

inline Matrix iteration_gradient(const Matrix& y, const PairMatrix& neighbor_pairs,
                                          const PairMatrix& mn_pairs, const PairMatrix& fp_pairs,
                                          PairWeights weights) {
  GradientWorkspace workspace;
  return iteration_gradient(y, neighbor_pairs, mn_pairs, fp_pairs, weights, workspace);
}

}  // namespace faskel::layout
