/*
 * Draws the mid-near and far pairs of each point for the layout. sample_additional_pairs checks
 * the block sizes and the neighbour pairs, then runs the mid-near pass and then the far pass, each
 * spread over the pool in tasks of kPointGrain points. In both passes each point gets its own
 * PointGenerator, so with a seed the draws of point i come from seed + i whichever task runs it.
 * sample_excluding does the drawing for both passes, and the mid-near pass then keeps the second
 * nearest of each set of six candidates.
 */
#include "layout/sampling.h"

#include <algorithm>
#include <array>
#include <string>

#include "layout/distance.h"
#include "core/failure.h"
#include "core/pool.h"
#include "layout/saturating.h"

namespace faskel::layout {
namespace {

// Points per task of a sampling pass: a point costs a few dozen draws and at most a few dozen
// short distances.
constexpr std::size_t kPointGrain = 64;

// Candidates drawn for each mid-near slot; pick_second_nearest's slot array has exactly this many
// places.
constexpr std::size_t kMidNearCandidates = 6;

// Linear scan of a strided column; the columns scanned here are a point's k neighbours or its
// mid-near partners so far.
bool contains(IndexColumn column, std::uint32_t value) {
  for (std::size_t k = 0; k < column.len; ++k) {
    if (column[k] == value) return true;
  }
  return false;
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The generator of point i in a pass: seeded from the seed and the row alone, or the thread's own.
struct PointGenerator {
  // Holds the seeded generator so that gen can point into it; a copy of a PointGenerator would
  // still point into the original's optional.
  std::optional<Xoshiro256pp> seeded;
  Xoshiro256pp* gen;

  PointGenerator(std::optional<std::uint64_t> seed, std::uint64_t row) {
    if (seed) {
      seeded.emplace(row_generator(*seed, row));
      gen = &*seeded;
    } else {
      gen = &thread_generator();
    }
  }
};

}  // namespace

void fail_zero_chunk_size() { throw Failure("Chunk size must be nonzero."); }

void sample_excluding(std::uint64_t count, std::uint32_t n, IndexColumn reject, std::uint32_t self,
                      Xoshiro256pp& gen, std::vector<std::uint32_t>& out) {
  out.clear();
  // self counts against the admissible total only once: for n = 10 and three reject entries,
  // admissible is 10 - 3 - 1 = 6, or 7 when self is one of the three.
  const std::uint64_t present = contains(reject, self) ? 1 : 0;
  const std::uint64_t admissible = saturating_sub(saturating_sub(n, reject.len), 1 - present);
  const std::uint64_t target = std::min(count, admissible);
  while (out.size() < target) {
    const std::uint32_t j = uniform_index(gen, n);
    // A rejected draw still advances gen, so the result depends on every draw made, kept or not.
    if (j == self || contains(out, j) || contains(reject, j)) continue;
    out.push_back(j);
  }
}

void pick_second_nearest(const Matrix& x, std::uint32_t i, const std::vector<std::uint32_t>& candidates,
                         std::uint32_t* out_row) {
  // A seventh candidate would be written past the slots: refused before anything is written.
  if (candidates.size() > kMidNearCandidates) fail_index_out_of_bounds(kMidNearCandidates, kMidNearCandidates);
  struct Slot {
    std::uint32_t key;  // the distance under the total order
    std::uint32_t index;
  };
  std::array<Slot, kMidNearCandidates> slots;
  slots.fill(Slot{total_order_key(0.0f), 0});
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    slots[c] = Slot{total_order_key(row_euclidean(x.row(i), x.row(candidates[c]), x.cols())), candidates[c]};
  }
  // Insertion sort: stable, so equal distances keep their draw order.
  for (std::size_t a = 1; a < slots.size(); ++a) {
    const Slot s = slots[a];
    std::size_t b = a;
    // Strict > stops at an equal key, which keeps ties in draw order.
    for (; b > 0 && slots[b - 1].key > s.key; --b) slots[b] = slots[b - 1];
    slots[b] = s;
  }
  out_row[0] = i;
  // After sorting, slot 0 holds the nearest candidate and slot 1 the second nearest.
  out_row[1] = slots[1].index;
}

void sample_mn_pairs(const Matrix& x, std::size_t n_mn, std::uint32_t n, std::optional<std::uint64_t> seed,
                     PairMatrix& mn_pairs) {
  parallel_for(n, kPointGrain, [&](std::size_t i0, std::size_t i1) {
    // One buffer per task, refilled by sample_excluding for each slot of each point.
    std::vector<std::uint32_t> candidates;
    candidates.reserve(kMidNearCandidates);
    for (std::size_t i = i0; i < i1; ++i) {
      PointGenerator gen(seed, i);
      const std::size_t first = i * n_mn;
      for (std::size_t s = 0; s < n_mn; ++s) {
        // The reject list is the partners already written in rows first to first + s - 1 of this
        // block, so one point's mid-near partners differ from one another.
        sample_excluding(kMidNearCandidates, n, partner_column(mn_pairs, first, s), static_cast<std::uint32_t>(i),
                         *gen.gen, candidates);
        pick_second_nearest(x, static_cast<std::uint32_t>(i), candidates, &mn_pairs(first + s, 0));
      }
    }
  });
}

void sample_fp_pairs(const PairMatrix& neighbor_pairs, std::size_t k, std::size_t n_fp, std::uint32_t n,
                     std::optional<std::uint64_t> seed, PairMatrix& fp_pairs) {
  parallel_for(n, kPointGrain, [&](std::size_t i0, std::size_t i1) {
    std::vector<std::uint32_t> drawn;
    drawn.reserve(n_fp < 1024 ? n_fp : 1024);
    for (std::size_t i = i0; i < i1; ++i) {
      PointGenerator gen(seed, i);
      sample_excluding(n_fp, n, partner_column(neighbor_pairs, i * k, k), static_cast<std::uint32_t>(i), *gen.gen,
                       drawn);
      // When fewer than n_fp points could be drawn, the later rows of the block keep (0, 0).
      for (std::size_t r = 0; r < drawn.size(); ++r) {
        fp_pairs(i * n_fp + r, 0) = static_cast<std::uint32_t>(i);
        fp_pairs(i * n_fp + r, 1) = drawn[r];
      }
    }
  });
}

AdditionalPairs sample_additional_pairs(const Matrix& x, std::size_t k, std::size_t n_mn, std::size_t n_fp,
                                        const PairMatrix& neighbor_pairs, std::optional<std::uint64_t> seed) {
  if (n_mn == 0 || n_fp == 0 || k == 0) fail_zero_chunk_size();
  const std::size_t n = x.rows();
  // An entry of n or more would make the far draws promise more points than exist.
  if (neighbor_pairs.cols() < 2) fail_index_out_of_bounds(neighbor_pairs.cols(), 1);
  // Each point's neighbours must fill exactly k rows, since the far pass reads them as
  // partner_column(i * k, k).
  if (neighbor_pairs.rows() != n * k) {
    fail_unexpected_error("incompatible shape: " + std::to_string(neighbor_pairs.rows()) +
                          " neighbour pairs for " + std::to_string(n) + " points of " + std::to_string(k));
  }
  for (std::size_t r = 0; r < neighbor_pairs.rows(); ++r) {
    if (neighbor_pairs(r, 1) >= n) fail_index_out_of_bounds(n, neighbor_pairs(r, 1));
  }
  AdditionalPairs out{PairMatrix(n * n_mn), PairMatrix(n * n_fp)};
  // Both passes seed point i with seed + i, so with a seed the far draws of point i start from the
  // same generator state as its mid-near draws.
  sample_mn_pairs(x, n_mn, static_cast<std::uint32_t>(n), seed, out.mn_pairs);
  sample_fp_pairs(neighbor_pairs, k, n_fp, static_cast<std::uint32_t>(n), seed, out.fp_pairs);
  return out;
}

}  // namespace faskel::layout
