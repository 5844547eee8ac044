// The typicality and similarity scores in their plainest form, for bench/scores.py: one BLAS
// matrix-vector product per row (typicality, rows spread over the pool) or per key (similarity,
// on the calling thread), then a partial selection or a minimum. Memory-bound by construction: every
// product streams the whole matrix for one row.
//
//   bench_scores_baseline typicality ROWS N D K OUT REPEATS
//   bench_scores_baseline similarity KEYS N_KEYS QUERIES N_QUERIES D OUT REPEATS
//
// Inputs and output are raw little-endian float32 files. Prints the best time of REPEATS runs in
// seconds and writes the scores of the last run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "selection/distance_calculator.h"
#include "core/matrix.h"
#include "core/pool.h"

namespace {

using faskel::selection::DistanceCalculator;
using faskel::RowList;

RowList read_rows(const char* path, std::size_t n, std::size_t d) {
  RowList rows;
  rows.values.resize(n * d);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(rows.values.data()), static_cast<std::streamsize>(n * d * sizeof(float)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu x %zu floats from %s\n", n, d, path);
    std::exit(2);
  }
  rows.offsets.resize(n + 1);
  for (std::size_t i = 0; i <= n; ++i) rows.offsets[i] = i * d;
  return rows;
}

void write_values(const char* path, const std::vector<float>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

float mean(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += x;
  return static_cast<float>(s / static_cast<double>(v.size()));
}

std::vector<float> typicality(const DistanceCalculator& calc, std::size_t k) {
  const std::size_t n = calc.rows();
  std::vector<float> kept(n * k);
  faskel::parallel_for(n, 1, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      std::vector<float> dist = calc.calculate_distances(i);
      dist[i] = std::numeric_limits<float>::max();
      std::nth_element(dist.begin(), dist.begin() + static_cast<std::ptrdiff_t>(k), dist.end());
      for (std::size_t j = 0; j < k; ++j) kept[i * k + j] = std::sqrt(dist[j]);
    }
  });
  const float mu = mean(kept);
  std::vector<float> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    for (std::size_t j = 0; j < k; ++j) s += std::exp(-(kept[i * k + j] / mu));
    scores[i] = s / static_cast<float>(k);
  }
  return scores;
}

std::vector<float> similarity(const RowList& keys, RowList queries) {
  const DistanceCalculator calc(std::move(queries));
  const std::size_t n_keys = keys.size();
  std::vector<float> dist(n_keys);
  std::vector<float> key(calc.cols());
  for (std::size_t k = 0; k < n_keys; ++k) {
    key.assign(keys.row(k), keys.row(k) + keys.row_length(k));
    const std::vector<float> w = calc.calculate_distances_to_vector(key);
    dist[k] = std::sqrt(2.0f * *std::min_element(w.begin(), w.end()));
  }
  const float mu = mean(dist);
  std::vector<float> sim(n_keys);
  for (std::size_t k = 0; k < n_keys; ++k) sim[k] = mu == 0.0f ? std::exp(-dist[k]) : std::exp(-dist[k] / mu);
  return sim;
}

template <class F>
double best_of(int repeats, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::min(best, dt.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::vector<float> out;
  double seconds = 0.0;
  if (mode == "typicality" && argc == 8) {
    const std::size_t n = std::strtoull(argv[3], nullptr, 10), d = std::strtoull(argv[4], nullptr, 10);
    const std::size_t k = std::min<std::size_t>(std::strtoull(argv[5], nullptr, 10), n - 1);
    const DistanceCalculator calc(read_rows(argv[2], n, d));
    seconds = best_of(std::atoi(argv[7]), [&] { out = typicality(calc, k); });
    write_values(argv[6], out);
  } else if (mode == "similarity" && argc == 9) {
    const std::size_t nk = std::strtoull(argv[3], nullptr, 10), nq = std::strtoull(argv[5], nullptr, 10);
    const std::size_t d = std::strtoull(argv[6], nullptr, 10);
    const RowList keys = read_rows(argv[2], nk, d);
    const RowList queries = read_rows(argv[4], nq, d);
    seconds = best_of(std::atoi(argv[8]), [&] { out = similarity(keys, queries); });
    write_values(argv[7], out);
  } else {
    std::fprintf(stderr, "usage: %s typicality ROWS N D K OUT REPEATS\n"
                         "       %s similarity KEYS N_KEYS QUERIES N_QUERIES D OUT REPEATS\n", argv[0], argv[0]);
    return 2;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}
