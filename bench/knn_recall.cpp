// Time and recall of the layout's index search (not a test): n rows of d values in 20 Gaussian
// clusters, the w nearest of every row through the index, against the exact w nearest of a sample
// of rows found by brute force. Recall is the share of the exact w nearest that the index found.
//
//   cmake --build build/dev --target bench_knn_recall && build/dev/bench/bench_knn_recall [n] [w] [d]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <limits>
#include <vector>

#include "core/pool.h"
#include "layout/distance.h"
#include "layout/knn.h"

using namespace faskel;
using namespace faskel::layout;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t w = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 80;
  const std::size_t d = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
  constexpr std::size_t kClusters = 20, kSample = 2000;

  std::mt19937_64 rng(0);
  std::normal_distribution<float> normal;
  std::vector<float> centres(kClusters * d);
  for (float& c : centres) c = normal(rng) * 4.0f;
  Matrix x(n, d);
  std::uniform_int_distribution<std::size_t> cluster(0, kClusters - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = cluster(rng);
    for (std::size_t j = 0; j < d; ++j) x.row(i)[j] = centres[c * d + j] + normal(rng);
  }

  const auto start = std::chrono::steady_clock::now();
  auto found = index_knn(x, w);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().message().c_str());
    return 1;
  }
  const KnnMatrices& knn = *found;

  std::vector<std::size_t> sample(kSample);
  std::uniform_int_distribution<std::size_t> row(0, n - 1);
  for (std::size_t& s : sample) s = row(rng);
  std::vector<std::size_t> hits(kSample, 0);
  parallel_for(kSample, 16, [&](std::size_t s0, std::size_t s1) {
    std::vector<float> dist(n);
    std::vector<std::uint32_t> order(n);
    for (std::size_t s = s0; s < s1; ++s) {
      const std::size_t q = sample[s];
      euclidean_to_rows(x.row(q), x.row(0), n, d, dist.data());
      dist[q] = std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
      std::nth_element(order.begin(), order.begin() + w, order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return dist[a] < dist[b]; });
      std::vector<std::uint32_t> exact(order.begin(), order.begin() + w);
      std::sort(exact.begin(), exact.end());
      for (std::size_t c = 0; c < w; ++c) hits[s] += std::binary_search(exact.begin(), exact.end(), knn.index(q, c));
    }
  });
  std::size_t total = 0;
  for (std::size_t h : hits) total += h;
  std::printf("rows %zu, w %zu, d %zu: index search %.2f s, recall %.4f over %zu sampled rows\n", n, w, d, seconds,
              static_cast<double>(total) / static_cast<double>(kSample * w), kSample);
  return 0;
}
