#include "layout/gradient.h"

#include <algorithm>
#include <atomic>

#include "core/failure.h"
#include "core/pool.h"
#include "core/target_clones.h"
#include "core/vector_lanes.h"
#include "layout/pair_kernel.h"

namespace faskel::layout {
namespace {

struct PairJob {
  const PairMatrix* pairs;
  PairKind kind;
  float weight;

  PairJob(const PairMatrix& p, const PairKind& k, const PairWeights& weights)
      : pairs(&p), kind(k), weight(weights.*k.weight) {}
};

struct Chunk {
  const PairJob* job;
  std::size_t r0;
  std::size_t r1;
};

// Memory for the partials of one wave.
constexpr std::size_t kPartialBytes = std::size_t{32} << 20;

// Elements per task when the partials are added into the result.
constexpr std::size_t kAddGrain = 16384;

// The coefficient of a pair at 1 + squared distance `dt`, negative for far pairs: adding δ·(-c)
// gives the same bits as subtracting δ·c.
inline float coefficient(float dt, float weight, float a, float b, bool far) {
  const float c = (b / ((a + dt) * (a + dt))) * weight;
  return far ? -c : c;
}

// Any column count, one pair after another.
//
// The rows of one point come in a run (i, j1), (i, j2), ...: within a run P[i] is touched only by
// the run's own pairs (a pair (i, i) is skipped), so it is summed in a register and stored when
// the run ends. That gives the bits of adding into memory pair by pair, without making every pair
// wait for the previous one's store.
std::size_t accumulate_pairs(const float* y, std::size_t n, std::size_t dims, const std::uint32_t* pairs,
                             std::size_t stride, std::size_t r0, std::size_t r1, float weight, float a, float b,
                             bool far, float* p) {
  std::size_t bad = kNoBadIndex;
  std::vector<float> scratch(2 * dims);
  float* delta = scratch.data();
  float* acc = delta + dims;  // P[current] while its run lasts
  std::size_t current = n;    // no run yet
  auto flush = [&] {
    if (current != n) {
      for (std::size_t c = 0; c < dims; ++c) p[current * dims + c] = acc[c];
    }
  };
  for (std::size_t r = r0; r < r1; ++r) {
    const std::size_t i = pairs[r * stride];
    const std::size_t j = pairs[r * stride + 1];
    if (i >= n || j >= n) {
      if (bad == kNoBadIndex) bad = i >= n ? i : j;
      continue;
    }
    if (i == j) continue;
    if (i != current) {
      flush();
      current = i;
      for (std::size_t c = 0; c < dims; ++c) acc[c] = p[i * dims + c];
    }
    const float* yi = y + i * dims;
    const float* yj = y + j * dims;
    float dt = 1.0f;
    for (std::size_t c = 0; c < dims; ++c) {
      delta[c] = yi[c] - yj[c];
      dt += delta[c] * delta[c];
    }
    const float coef = coefficient(dt, weight, a, b, far);
    float* pj = p + j * dims;
    for (std::size_t c = 0; c < dims; ++c) {
      const float u = delta[c] * coef;
      acc[c] += u;
      pj[c] -= u;
    }
  }
  flush();
  return bad;
}

// The two-column layout (the module's) and two-column pair matrices, in batches of kBatch rows:
// the differences of a batch are gathered first, then the coefficients computed eight pairs at a
// time in vector registers (each lane does exactly the scalar operations of accumulate_pairs, so
// the bits are the same), and then the contributions added into the partial in row order as
// there. This hides the latency of the division that one pair at a time would wait for. A batch
// that holds an index of n or more takes the checking path; the others are read without a test
// per pair.
FASKEL_AVX2_CLONES
std::size_t accumulate_pairs_2d(const float* y, std::size_t n, const std::uint32_t* pairs, std::size_t r0,
                                std::size_t r1, float weight, float a, float b, bool far, float* p) {
  using namespace pair_kernel;
  std::size_t bad = kNoBadIndex;
  alignas(32) std::uint32_t ii[kBatch], jj[kBatch];
  alignas(32) Point2 delta[kBatch] = {};  // the tail of a short batch is computed but not used
  alignas(32) Point2 u[kBatch];
  RunAccumulator sums(p, p);
  for (std::size_t r = r0; r < r1; r += kBatch) {
    const std::size_t m = std::min(kBatch, r1 - r);
    const std::uint32_t* rows = pairs + 2 * r;
    std::uint32_t largest = 0;
    for (std::size_t k = 0; k < 2 * m; ++k) largest = std::max(largest, rows[k]);
    if (largest >= n) {
      for (std::size_t k = 0; k < m; ++k) {
        std::uint32_t i = rows[2 * k], j = rows[2 * k + 1];
        if (i >= n || j >= n) {
          if (bad == kNoBadIndex) bad = i >= n ? i : j;
          i = j = 0;  // skipped below, as a pair (i, i)
        }
        ii[k] = i;
        jj[k] = j;
      }
    } else {
      for (std::size_t k = 0; k < m; ++k) {
        ii[k] = rows[2 * k];
        jj[k] = rows[2 * k + 1];
      }
    }
    contributions(y, y, [&](std::size_t k) { return std::pair{ii[k], jj[k]}; }, m, weight, a, b, far, delta, u);
    for (std::size_t k = 0; k < m; ++k) {
      if (ii[k] != jj[k]) sums.add(ii[k], jj[k], u[k]);
    }
  }
  sums.flush();
  return bad;
}

}  // namespace

std::size_t pair_kind_gradient(const Matrix& y, const PairMatrix& pairs, std::size_t r0, std::size_t r1,
                               float weight, float a, float b, bool far, float* partial) {
  const std::size_t n = y.rows();
  if (r1 > r0 && pairs.cols() < 2) fail_index_out_of_bounds(pairs.cols(), 1);
  if (y.cols() == 2 && pairs.cols() == 2) {
    return accumulate_pairs_2d(y.data(), n, pairs.data(), r0, r1, weight, a, b, far, partial);
  }
  return accumulate_pairs(y.data(), n, y.cols(), pairs.data(), pairs.cols(), r0, r1, weight, a, b, far, partial);
}

std::vector<float>& GradientWorkspace::buffers(std::size_t count, std::size_t size) {
  if (values_.size() < count * size) values_.resize(count * size);
  return values_;
}

Matrix iteration_gradient(const Matrix& y, const PairMatrix& neighbor_pairs,
                                   const PairMatrix& mn_pairs, const PairMatrix& fp_pairs, PairWeights weights,
                                   GradientWorkspace& workspace) {
  const PairJob jobs[3] = {
      {neighbor_pairs, kPairKinds.neighbor, weights},
      {mn_pairs, kPairKinds.mid_near, weights},
      {fp_pairs, kPairKinds.far, weights},
  };
  std::vector<Chunk> chunks;
  for (const PairJob& job : jobs) {
    for (std::size_t r0 = 0; r0 < job.pairs->rows(); r0 += kGradientChunkRows) {
      chunks.push_back(Chunk{&job, r0, std::min(job.pairs->rows(), r0 + kGradientChunkRows)});
    }
  }

  const std::size_t n = y.rows();
  const std::size_t size = n * y.cols();
  Matrix g(n, y.cols());
  if (chunks.empty() || size == 0) return g;

  // Waves of chunks whose partials are computed in parallel and then added into G element by
  // element in chunk order. A wave holds as many chunks as the partials' memory allows, and at
  // least as many as the pool runs at once: every wave ends in a pause of all workers, and its
  // workers wait for the slowest, so fewer and larger waves keep them busier.
  const std::size_t budget = kPartialBytes / (size * sizeof(float));
  const std::size_t wave = std::min(chunks.size(), std::max(pool_concurrency(), budget));
  float* partials = workspace.buffers(wave, size).data();
  std::vector<std::size_t> bad(wave);
  for (std::size_t first = 0; first < chunks.size(); first += wave) {
    const std::size_t count = std::min(wave, chunks.size() - first);
    // Chunks differ in size (a job's last chunk holds its remainder), so the workers take them
    // from one queue, largest first; which worker computes a partial does not matter.
    std::vector<std::size_t> order(count);
    for (std::size_t c = 0; c < count; ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
      return chunks[first + p].r1 - chunks[first + p].r0 > chunks[first + q].r1 - chunks[first + q].r0;
    });
    std::atomic<std::size_t> next{0};
    parallel_chunks(count, [&](std::size_t) {
      for (std::size_t k = next++; k < count; k = next++) {
        const std::size_t c = order[k];
        const Chunk& chunk = chunks[first + c];
        float* partial = partials + c * size;
        std::fill(partial, partial + size, 0.0f);
        const PairJob& job = *chunk.job;
        bad[c] = pair_kind_gradient(y, *job.pairs, chunk.r0, chunk.r1, job.weight, job.kind.a, job.kind.b,
                                    job.kind.far, partial);
      }
    });
    for (std::size_t c = 0; c < count; ++c) {
      if (bad[c] != kNoBadIndex) fail_index_out_of_bounds(n, bad[c]);
    }
    float* out = g.data();
    parallel_for(size, kAddGrain, [&](std::size_t e0, std::size_t e1) {
      for (std::size_t c = 0; c < count; ++c) {
        const float* partial = partials + c * size;
        for (std::size_t e = e0; e < e1; ++e) out[e] += partial[e];
      }
    });
  }
  return g;
}

}  // namespace faskel::layout
