#include "layout/knn.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "layout/distance.h"
#include "core/pool.h"
#include "layout/vector_index.h"

namespace faskel::layout {
namespace {

// Query rows per task of the exact search, and candidate rows per block: a block of candidates
// (32 KB at 64 values per row) is read once from memory and serves every query of the task.
constexpr std::size_t kExactQueryRows = 8;
constexpr std::size_t kExactBlockRows = 128;

// Rows a worker takes at once for the index adds or searches, each of which walks the graph.
constexpr std::size_t kIndexRowGrain = 16;

// Cells of the order in which rows are added to the index, and rows per task when they are found.
constexpr std::size_t kLocalityCells = 128;
constexpr std::size_t kLocalityRowGrain = 512;

// An order of the rows in which neighbours tend to come close together: every row goes to the
// nearest of a few evenly spaced rows (its cell), and the cells follow one another, each in row
// order. Adding the rows to the graph in that order keeps the part of the graph an add walks in
// the cache from one add to the next. Any order of the adds is as valid as another: the graph
// depends on the order anyway, which the workers' scheduling already makes arbitrary.
std::vector<std::uint32_t> locality_order(const Matrix& x) {
  const std::size_t n = x.rows(), d = x.cols();
  std::vector<std::uint32_t> order(n);
  const std::size_t cells = std::min<std::size_t>(kLocalityCells, n);
  if (cells < 2 || d == 0) {
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    return order;
  }
  std::vector<float> centres(cells * d);
  for (std::size_t c = 0; c < cells; ++c) std::copy(x.row(c * n / cells), x.row(c * n / cells) + d, &centres[c * d]);
  std::vector<std::uint32_t> cell(n);
  parallel_for(n, kLocalityRowGrain, [&](std::size_t i0, std::size_t i1) {
    std::vector<float> dist(cells);
    for (std::size_t i = i0; i < i1; ++i) {
      euclidean_to_rows(x.row(i), centres.data(), cells, d, dist.data());
      std::size_t best = 0;
      for (std::size_t c = 1; c < cells; ++c) {
        if (dist[c] < dist[best]) best = c;
      }
      cell[i] = static_cast<std::uint32_t>(best);
    }
  });
  std::vector<std::size_t> start(cells + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[cell[i] + 1];
  for (std::size_t c = 0; c < cells; ++c) start[c + 1] += start[c];
  for (std::size_t i = 0; i < n; ++i) order[start[cell[i]]++] = static_cast<std::uint32_t>(i);
  return order;
}

// The first failure among the adds or the searches that the pool's workers run: once one is
// recorded the others stop at their next row, and the calling thread reports it after the loop.
class FirstFailure {
 public:
  bool seen() const { return seen_.load(std::memory_order_relaxed); }
  void record(IndexFailure failure) {
    if (!seen_.exchange(true, std::memory_order_relaxed)) failure_ = std::move(failure);
  }
  // After the loop. Memory exhaustion is thrown, as from any allocation that fails.
  std::expected<void, PacmapError> report() {
    if (!seen()) return {};
    if (failure_->out_of_memory) throw std::bad_alloc();
    return std::unexpected(PacmapError::index_failure(std::move(*failure_)));
  }

 private:
  std::atomic<bool> seen_{false};
  std::optional<IndexFailure> failure_;  // written by the recording worker, read after the loop
};

// Runs visit(k, slot) for k from 0 to n - 1 on the pool's workers, slot being the worker's thread
// slot of the index, until `failure` is seen. The workers take kIndexRowGrain rows at a time from
// one front, so that their walks all go through the same part of the graph, which then stays in
// the shared cache (eight workers each in a part of their own would need eight times the cache).
template <class Visit>
void from_one_front(std::size_t n, const FirstFailure& failure, Visit&& visit) {
  std::atomic<std::size_t> front{0};
  parallel_chunks(pool_concurrency(), [&](std::size_t) {
    const std::size_t slot = pool_thread_index();
    while (!failure.seen()) {
      const std::size_t k0 = front.fetch_add(kIndexRowGrain, std::memory_order_relaxed);
      if (k0 >= n) return;
      for (std::size_t k = k0; k < std::min(n, k0 + kIndexRowGrain) && !failure.seen(); ++k) visit(k, slot);
    }
  });
}

}  // namespace

// Every row keeps its w nearest under (distance in the total order, then partner index), instead
// of sorting all n(n - 1)/2 pair records (a, i, distance), a < i, and walking them in order. The
// two agree: a sort of the records by (distance, a, i) is one of the orders an unstable sort by
// distance may give, and under it the records of any one row with equal distance come in the order
// of their partner, since (p, r) < (q, r) for p < q < r, (r, p) < (r, q) for r < p < q and
// (p, r) < (r, q) for p < r < q. The walk hands each row its records in that order until the row
// is full, which is exactly its w smallest (distance, partner) keys. The distance is symmetric to
// the bit ((a - b)² = (b - a)²), so computing it once from each end changes nothing. This needs
// O(n w) memory instead of 12 bytes per pair (384 MB at 7,999 rows) plus the sort's space.
KnnMatrices exact_knn(const Matrix& x, std::size_t w) {
  const std::size_t n = x.rows();
  if (n == 0) return KnnMatrices{};
  w = std::min(n - 1, w);
  KnnMatrices out(n, w, 0.0f);
  if (w == 0) return out;
  const std::size_t d = x.cols();
  const std::size_t groups = chunk_count(n, kExactQueryRows);
  parallel_for(groups, 1, [&](std::size_t g0, std::size_t g1) {
    std::vector<float> dist(kExactQueryRows * n);
    std::vector<std::uint64_t> best;
    best.reserve(2 * w);
    for (std::size_t g = g0; g < g1; ++g) {
      const std::size_t a0 = g * kExactQueryRows;
      const std::size_t a1 = std::min(n, a0 + kExactQueryRows);
      for (std::size_t b0 = 0; b0 < n; b0 += kExactBlockRows) {
        const std::size_t count = std::min(kExactBlockRows, n - b0);
        for (std::size_t a = a0; a < a1; ++a) {
          euclidean_to_rows(x.row(a), x.row(b0), count, d, dist.data() + (a - a0) * n + b0);
        }
      }
      for (std::size_t a = a0; a < a1; ++a) {
        const float* da = dist.data() + (a - a0) * n;
        // Candidates below the current bound collect in a buffer of 2w keys; a full buffer is cut
        // back to its w smallest, whose largest becomes the bound. Once a bound exists, a block of
        // eight candidates all farther than the bound's distance is skipped with one vector
        // comparison; anything else (a tie, a NaN) takes the exact key comparison.
        best.clear();
        std::uint64_t bound = UINT64_MAX;
        float bound_distance = std::numeric_limits<float>::infinity();
        auto offer = [&](std::size_t b) {
          if (b == a) return;
          const std::uint64_t key = candidate_key(da[b], static_cast<std::uint32_t>(b));
          if (key >= bound) return;
          best.push_back(key);
          if (best.size() == 2 * w) {
            std::nth_element(best.begin(), best.begin() + (w - 1), best.end());
            best.resize(w);
            bound = best[w - 1];
            bound_distance = da[static_cast<std::uint32_t>(bound)];
          }
        };
        std::size_t b = 0;
        for (; b + 8 <= n; b += 8) {
          int maybe = 0;
          for (std::size_t l = 0; l < 8; ++l) maybe |= !(da[b + l] > bound_distance);
          if (maybe == 0) continue;
          for (std::size_t l = 0; l < 8; ++l) offer(b + l);
        }
        for (; b < n; ++b) offer(b);
        if (best.size() > w) std::nth_element(best.begin(), best.begin() + (w - 1), best.end());
        std::sort(best.begin(), best.begin() + w);
        for (std::size_t c = 0; c < w; ++c) {
          const auto b = static_cast<std::uint32_t>(best[c]);
          out.indices[a * w + c] = b;
          out.distances[a * w + c] = da[b];
        }
      }
    }
  });
  return out;
}

namespace {

// The search over a graph of every row of x, as index_knn describes it; matched[i], when asked
// for, receives the number of columns of row i that its search filled.
std::expected<KnnMatrices, PacmapError> graph_knn(const Matrix& x, std::size_t w,
                                                  std::vector<std::uint32_t>* matched = nullptr) {
  const std::size_t n = x.rows();
  auto created = VectorIndex::create(x.cols());
  if (!created) return std::unexpected(PacmapError::index_failure(std::move(created.error())));
  VectorIndex& index = *created;
  // One thread slot per thread that can call the index: the pool's threads, whose indices are
  // below pool_concurrency(), or the calling thread alone (index 0) when a loop runs inline.
  auto reserved = index.reserve(n, pool_concurrency());
  if (!reserved && reserved.error().out_of_memory) throw std::bad_alloc();
  if (!reserved) return std::unexpected(PacmapError::index_failure(std::move(reserved.error())));

  // A row left out of the graph could be no other row's neighbour: the first failed add ends the search.
  const std::vector<std::uint32_t> order = locality_order(x);
  // Every second row of the order first, split into ranges, so that the workers grow the graph in
  // several far-apart parts at once; then the others from one shared front, so that their walks
  // share the cache. From one front alone the graph grows one part of the data after the other:
  // that saved a quarter of the index time but left it measurably worse (a layout of rows on
  // curved sheets kept about 4 % fewer of their neighbours). Added into a graph that already
  // covers every part, the second half costs nothing of that.
  std::vector<std::uint32_t> adds;
  adds.reserve(n);
  for (std::size_t k = 0; k < n; k += 2) adds.push_back(order[k]);
  for (std::size_t k = 1; k < n; k += 2) adds.push_back(order[k]);
  const std::size_t spread = (n + 1) / 2;
  FirstFailure add_failure;
  auto add = [&](std::size_t k, std::size_t slot) {
    auto added = index.add(adds[k], x.row(adds[k]), slot);
    if (!added) add_failure.record(std::move(added.error()));
  };
  parallel_for(spread, kIndexRowGrain, [&](std::size_t k0, std::size_t k1) {
    const std::size_t slot = pool_thread_index();
    for (std::size_t k = k0; k < k1 && !add_failure.seen(); ++k) add(k, slot);
  });
  from_one_front(n - spread, add_failure, [&](std::size_t k, std::size_t slot) { add(spread + k, slot); });
  if (auto added = add_failure.report(); !added) return std::unexpected(std::move(added.error()));

  // A row's matches do not depend on when it is searched: the rows are searched from one front
  // of the order of the adds.
  KnnMatrices out(n, w, 0.0f);
  if (matched != nullptr) matched->assign(n, 0);
  FirstFailure search_failure;
  std::vector<std::vector<std::uint64_t>> keys(pool_concurrency(), std::vector<std::uint64_t>(w));
  std::vector<std::vector<float>> squared(pool_concurrency(), std::vector<float>(w));
  from_one_front(n, search_failure, [&](std::size_t k, std::size_t slot) {
    const std::size_t i = order[k];
    auto found = index.search_others(x.row(i), i, w, slot, keys[slot].data(), squared[slot].data());
    if (!found) {
      search_failure.record(std::move(found.error()));
      return;
    }
    if (matched != nullptr) (*matched)[i] = static_cast<std::uint32_t>(*found);
    for (std::size_t j = 0; j < *found; ++j) {
      out.indices[i * w + j] = static_cast<std::uint32_t>(keys[slot][j]);
      out.distances[i * w + j] = std::sqrt(squared[slot][j]);
    }
  });
  if (auto searched = search_failure.report(); !searched) return std::unexpected(std::move(searched.error()));
  return out;
}


// Rows per task when the rows are hashed or copied, and when the neighbours of copies are written.
constexpr std::size_t kHashRowGrain = 1024;
constexpr std::size_t kCopyRowGrain = 256;

// The rows are split by the top bits of their hash into this many parts, counted and written
// chunk by chunk; each part is then sorted and walked on its own.
constexpr std::size_t kHashParts = 256;
constexpr std::size_t kHashChunkRows = 16384;

// The two ways in which rows can be copies of one another: equal floats, or equal values in the
// index, which stores every float's upper half (bfloat16). Each gives a row's values as words that
// are equal exactly when the values compare equal (so -0 is written as +0), or false for a row
// that is no copy of any other: one holding a value that is not finite, whose distances are not 0
// even to itself.
struct EqualFloats {
  using Word = std::uint32_t;
  static bool words(const float* row, std::size_t d, Word* out) {
    bool finite = true;
    std::memcpy(out, row, d * sizeof(Word));
    for (std::size_t j = 0; j < d; ++j) {
      if (out[j] == 0x80000000u) out[j] = 0;
      finite &= (out[j] & 0x7f800000u) != 0x7f800000u;
    }
    return finite;
  }
};

struct EqualInIndex {
  using Word = std::uint16_t;
  static bool words(const float* row, std::size_t d, Word* out) {
    bool finite = true;
    stored_values(row, d, out);
    for (std::size_t j = 0; j < d; ++j) {
      if (out[j] == 0x8000u) out[j] = 0;  // also a tiny negative float, whose upper half is -0
      finite &= (out[j] & 0x7f80u) != 0x7f80u;
    }
    return finite;
  }
};

std::uint64_t hash_bytes(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = bytes;
  std::size_t k = 0;
  for (; k + 8 <= bytes; k += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + k, sizeof(word));
    h = (h ^ word) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 32;
  }
  for (; k < bytes; ++k) h = (h ^ p[k]) * 0x9e3779b97f4a7c15ull;
  // The finaliser of splitmix64, so that the top bits, which choose the part, depend on every word.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

// The rows by the top bits of their hashes: part p's rows, in row order, are rows[start[p]] to
// rows[start[p + 1] - 1]. The rows are counted and written chunk by chunk, in parallel.
struct HashParts {
  std::vector<std::size_t> start;  // kHashParts + 1 places
  std::vector<std::uint32_t> rows;
};

HashParts hash_parts(const std::vector<std::uint64_t>& hash) {
  const std::size_t n = hash.size();
  auto part = [](std::uint64_t h) { return static_cast<std::size_t>(h >> 56); };
  static_assert(kHashParts == 256);
  // offset[c * kHashParts + p]: where chunk c's rows of part p go, the parts one after the other
  // and each in row order.
  const std::size_t chunks = chunk_count(n, kHashChunkRows);
  std::vector<std::size_t> offset(chunks * kHashParts, 0);
  parallel_for(chunks, 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      for (std::size_t i = c * kHashChunkRows; i < std::min(n, (c + 1) * kHashChunkRows); ++i) {
        ++offset[c * kHashParts + part(hash[i])];
      }
    }
  });
  HashParts parts{std::vector<std::size_t>(kHashParts + 1, 0), std::vector<std::uint32_t>(n)};
  for (std::size_t p = 0, total = 0; p < kHashParts; ++p) {
    parts.start[p] = total;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t rows = offset[c * kHashParts + p];
      offset[c * kHashParts + p] = total;
      total += rows;
    }
  }
  parts.start[kHashParts] = n;
  parallel_for(chunks, 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      for (std::size_t i = c * kHashChunkRows; i < std::min(n, (c + 1) * kHashChunkRows); ++i) {
        parts.rows[offset[c * kHashParts + part(hash[i])]++] = static_cast<std::uint32_t>(i);
      }
    }
  });
  return parts;
}

// The rows in groups of copies; a row without copies is a group of its own. The groups are
// numbered in the order of their first rows.
struct CopyGroups {
  std::vector<std::uint32_t> first_rows;  // the first row of every group, ascending
  std::vector<std::uint32_t> group_of;    // every row's group
  std::vector<std::uint32_t> start;       // group g's rows are members[start[g]] to members[start[g + 1] - 1]
  std::vector<std::uint32_t> members;     // the rows group after group, each group in row order

  std::size_t count() const { return first_rows.size(); }
};

// The groups in which every row i joins the group of first[i], the first row of its group
// (first[i] <= i); `copies` rows join an earlier one.
CopyGroups groups_of(const std::vector<std::uint32_t>& first, std::size_t copies) {
  const std::size_t n = first.size();
  CopyGroups groups;
  groups.group_of.resize(n);
  groups.first_rows.reserve(n - copies);
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] == i) {
      groups.group_of[i] = static_cast<std::uint32_t>(groups.first_rows.size());
      groups.first_rows.push_back(static_cast<std::uint32_t>(i));
    } else {
      groups.group_of[i] = groups.group_of[first[i]];  // first[i] < i
    }
  }
  groups.start.assign(groups.count() + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++groups.start[groups.group_of[i] + 1];
  for (std::size_t g = 0; g < groups.count(); ++g) groups.start[g + 1] += groups.start[g];
  groups.members.resize(n);
  std::vector<std::uint32_t> next(groups.start.begin(), groups.start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) groups.members[next[groups.group_of[i]]++] = static_cast<std::uint32_t>(i);
  return groups;
}

// The groups of copies among the rows of x, as Equal compares rows, or nothing when no row has a
// copy. One hash of every row's words, then the rows of each part of the hashes, sorted by (hash,
// row); the rows of one hash are compared word by word, so a collision of hashes joins nothing.
template <class Equal>
std::optional<CopyGroups> copy_groups(const Matrix& x) {
  using Word = typename Equal::Word;
  const std::size_t n = x.rows(), d = x.cols();
  constexpr std::uint64_t kNoCopy = 0;  // the hash of a row that is never grouped; others avoid it
  std::vector<std::uint64_t> hash(n);
  parallel_for(n, kHashRowGrain, [&](std::size_t i0, std::size_t i1) {
    std::vector<Word> words(d);
    for (std::size_t i = i0; i < i1; ++i) {
      const bool grouped = Equal::words(x.row(i), d, words.data());
      hash[i] = grouped ? hash_bytes(words.data(), d * sizeof(Word)) | 1 : kNoCopy;
    }
  });
  const HashParts parts = hash_parts(hash);

  // first[i]: the first row of i's group.
  std::vector<std::uint32_t> first(n);
  std::atomic<std::size_t> copies{0};
  parallel_for(kHashParts, 1, [&](std::size_t p0, std::size_t p1) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;  // (hash, row)
    std::vector<std::uint32_t> heads;
    std::vector<Word> head_words, words(d);
    std::size_t found = 0;
    for (std::size_t p = p0; p < p1; ++p) {
      keys.clear();
      for (std::size_t e = parts.start[p]; e < parts.start[p + 1]; ++e) keys.emplace_back(hash[parts.rows[e]], parts.rows[e]);
      std::sort(keys.begin(), keys.end());
      for (std::size_t a = 0, b = 0; a < keys.size(); a = b) {
        for (b = a + 1; b < keys.size() && keys[b].first == keys[a].first;) ++b;
        if (b - a == 1 || keys[a].first == kNoCopy) {
          for (std::size_t e = a; e < b; ++e) first[keys[e].second] = keys[e].second;
          continue;
        }
        // Rows of one hash: each joins the first earlier row with the same words, if any.
        heads.clear();
        head_words.clear();
        for (std::size_t e = a; e < b; ++e) {
          const std::uint32_t row = keys[e].second;
          Equal::words(x.row(row), d, words.data());
          std::size_t h = 0;
          while (h < heads.size() && !std::equal(words.begin(), words.end(), head_words.begin() + h * d)) ++h;
          if (h < heads.size()) {
            first[row] = heads[h];
            ++found;
          } else {
            heads.push_back(row);
            head_words.insert(head_words.end(), words.begin(), words.end());
            first[row] = row;
          }
        }
      }
    }
    copies.fetch_add(found, std::memory_order_relaxed);
  });
  if (copies.load(std::memory_order_relaxed) == 0) return std::nullopt;
  return groups_of(first, copies.load(std::memory_order_relaxed));
}

// The first row of every group, in group order.
Matrix first_rows(const Matrix& x, const CopyGroups& groups) {
  const std::size_t d = x.cols();
  Matrix out(groups.count(), d);
  parallel_for(groups.count(), kHashRowGrain, [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) {
      const float* row = x.row(groups.first_rows[g]);
      std::copy(row, row + d, out.row(g));
    }
  });
  return out;
}

// Every row's w nearest from the search among the groups' first rows (`among`, one row per group,
// row g's first matched[g] columns filled, nearest first): the rows of the groups that its own
// group's search found, at the distance found, its own group's other rows first at distance 0.
// The rows of the groups of one distance come lowest row first, so a row lists its neighbours by
// (distance, row) as the exact search does; the columns that remain keep index 0 and distance 0.
// When `among` holds the w nearest groups by (distance, first row), this is exactly the exact
// search's w nearest rows: a row of a group beyond them has w rows before it, the first rows of
// the groups in `among`.
KnnMatrices with_copies(const KnnMatrices& among, const std::vector<std::uint32_t>& matched,
                        const CopyGroups& groups, std::size_t w) {
  const std::size_t n = groups.group_of.size();
  KnnMatrices out(n, w, 0.0f);
  parallel_for(n, kCopyRowGrain, [&](std::size_t i0, std::size_t i1) {
    std::vector<std::uint32_t> run;                         // the groups of one distance
    std::vector<std::pair<std::uint32_t, std::size_t>> heads;  // (next row, its place in members)
    for (std::size_t i = i0; i < i1; ++i) {
      const std::uint32_t g = groups.group_of[i];
      std::size_t filled = 0;
      // Offers group h's rows from members[s] on, i left out, to the merge of the run.
      auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
      auto offer = [&](std::uint32_t h, std::size_t s) {
        while (s < groups.start[h + 1] && groups.members[s] == i) ++s;
        if (s == groups.start[h + 1]) return;
        heads.emplace_back(groups.members[s], s);
        std::push_heap(heads.begin(), heads.end(), later);
      };
      // Appends the rows of the run's groups, lowest first, until the row is full.
      auto take_run = [&](float distance) {
        heads.clear();
        for (const std::uint32_t h : run) offer(h, groups.start[h]);
        while (!heads.empty() && filled < w) {
          std::pop_heap(heads.begin(), heads.end(), later);
          const auto [r, s] = heads.back();
          heads.pop_back();
          out.indices[i * w + filled] = r;
          out.distances[i * w + filled] = distance;
          ++filled;
          offer(groups.group_of[r], s + 1);
        }
      };
      run.assign(1, g);
      float distance = 0.0f;
      for (std::size_t c = 0; c < matched[g] && filled < w; ++c) {
        const float next = among.distance(g, c);
        if (total_order_key(next) != total_order_key(distance)) {
          take_run(distance);
          run.clear();
          distance = next;
        }
        run.push_back(among.index(g, c));
      }
      if (filled < w) take_run(distance);
    }
  });
  return out;
}

}  // namespace

std::expected<KnnMatrices, PacmapError> index_knn(const Matrix& x, std::size_t w) { return graph_knn(x, w); }

// Thousands of copies of one row in the index would each be linked to the others only, at
// distance 0: every link out of the copies is crowded out, the copies make up most of the graph
// and of its upper levels, so searches reach them first, and a search that reaches them cannot
// leave them again. So every group of copies is searched once, through its first row, and its rows
// get their neighbours from that search. Rows that differ only below the index's precision are
// copies to the index; when only equal floats are copies and fewer than exact_limit rows differ,
// the exact search over them costs no more than below the limit and gives the exact search's
// neighbours of every row.
std::expected<KnnMatrices, PacmapError> search_knn(const Matrix& x, std::size_t w, std::size_t exact_limit) {
  if (x.rows() < exact_limit) return exact_knn(x, w);
  std::optional<CopyGroups> in_index = copy_groups<EqualInIndex>(x);
  if (!in_index) return graph_knn(x, w);
  if (in_index->count() < exact_limit) {
    // Rows equal in the index may yet differ as floats, and then there are more groups of these.
    std::optional<CopyGroups> equal = copy_groups<EqualFloats>(x);
    if (equal && equal->count() < exact_limit) {
      const KnnMatrices among = exact_knn(first_rows(x, *equal), w);
      return with_copies(among, std::vector<std::uint32_t>(equal->count(), among.w), *equal, w);
    }
  }
  const std::size_t distinct = in_index->count();
  KnnMatrices among;
  std::vector<std::uint32_t> matched(distinct, 0);
  if (distinct > 1) {
    auto found = graph_knn(first_rows(x, *in_index), std::min(w, distinct - 1), &matched);
    if (!found) return std::unexpected(std::move(found.error()));
    among = std::move(*found);
  }
  return with_copies(among, matched, *in_index, w);
}

}  // namespace faskel::layout
