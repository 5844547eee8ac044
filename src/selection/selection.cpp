#include "selection/selection.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <variant>

#include "core/failure.h"
#include "core/pool.h"
#include "selection/score_maps.h"

namespace faskel::selection {
namespace {

// Candidates per task of a round: each costs a few logarithms per strategy, so a chunk is worth a
// task from about kMinChunk on; up to kMaxChunk, smaller sets are cut so that every worker gets a
// few chunks. The chunking fixes nothing in the result: the arg max is exact whatever the split.
constexpr std::size_t kMinChunk = 512;
constexpr std::size_t kMaxChunk = 4096;
// Candidates per stack block inside a chunk: keeps the running combined scores in L1.
constexpr std::size_t kBlock = 256;

constexpr float kLowestScore = std::numeric_limits<float>::lowest();

// The scores of a subpart kind, computed before the pass: such a kind scores a sample through its
// objects, which a block of candidates does not line up with.
struct Precomputed {
  const float* scores;
};

// Where a term's scores come from: the kinds scored block by block inside the pass, or a vector.
using ScoreSource =
    std::variant<const WeightingStrategy*, const DiversifyingStrategy*, const BalancingStrategy*, Precomputed>;

// Whether the pass scores this kind block by block; every other kind is precomputed.
template <class Strategy>
constexpr bool kScoredInPass = std::is_constructible_v<ScoreSource, const Strategy*>;

// Whether this kind can end the selection.
template <class Strategy>
concept StopTesting = requires(const Strategy& s, std::uint64_t candidate) { s.check_stopping_condition(candidate); };

// The strength and the shift of a strategy's scores in a round.
inline float strength_of(const WeightingStrategy& s) { return s.strength; }
template <class Strategy>
float strength_of(const Strategy& s) {
  return s.strength();
}
inline float shift_of(const DiversifyingStrategy& s) { return s.selected_distance_sum(); }
template <class Strategy>
float shift_of(const Strategy&) {
  return 0.0f;
}

// One strategy's contribution to a round, with what it needs prepared once per round.
struct Term {
  ScoreSource source;
  float strength;
  float shift = 0.0f;          // selected_distance_sum of a diversifying strategy for this round
  bool broadcast = false;      // a single score, added to every candidate
  float broadcast_value = 0.0f;
};

// The scores of candidates [b0, b1) into out.
struct BlockScores {
  std::size_t b0;
  std::size_t b1;
  float shift;
  float* out;

  void operator()(const WeightingStrategy* w) const {
    for (std::size_t i = b0; i < b1; ++i) out[i - b0] = w->score(i);
  }
  void operator()(const DiversifyingStrategy* d) const {
    for (std::size_t i = b0; i < b1; ++i) out[i - b0] = d->score(i, shift);
  }
  void operator()(const BalancingStrategy* b) const { b->scores(b0, b1, out); }
  void operator()(Precomputed p) const {
    for (std::size_t i = b0; i < b1; ++i) out[i - b0] = p.scores[i];
  }
};

void block_scores(const Term& t, std::size_t b0, std::size_t b1, float* out) {
  std::visit(BlockScores{b0, b1, t.shift, out}, t.source);
}

float term_at(const Term& t, std::size_t i) {
  float score = 0.0f;
  block_scores(t, i, i + 1, &score);
  return log_potential(score, t.strength);
}

// acc[i − b0] += term of candidate i, for i in [b0, b1); b1 − b0 <= kBlock.
void accumulate(const Term& t, std::size_t b0, std::size_t b1, float* acc) {
  const std::size_t n = b1 - b0;
  if (t.broadcast) {
    for (std::size_t j = 0; j < n; ++j) acc[j] = acc[j] + t.broadcast_value;
    return;
  }
  float term[kBlock];
  block_scores(t, b0, b1, term);
  log_potential_in_place(term, n, t.strength);
  for (std::size_t j = 0; j < n; ++j) acc[j] = acc[j] + term[j];
}

// The combined scores of a round follow one-dimensional broadcasting: a strategy with one score
// adds it to every candidate, and combined scores of one entry take the length of the first longer
// score vector. Candidate i therefore receives, in processing order, score 0 of every single-score
// strategy and score i of every other, which is what adding whole vectors one after another gives.
struct RoundPlan {
  std::size_t n = 0;  // length of the combined scores
  std::vector<Term> terms;
  std::vector<std::vector<float>> scores;  // the vectors that Precomputed terms read
};

struct Best {
  float value = kLowestScore;
  std::size_t index = 0;
  bool any = false;
  bool nan = false;
};

// The larger value wins; on equal values the lower index, as a scan from entry 0 would decide.
void merge(Best& into, const Best& other) {
  into.nan = into.nan || other.nan;
  if (!other.any) return;
  if (!into.any || other.value > into.value || (other.value == into.value && other.index < into.index)) {
    into.value = other.value;
    into.index = other.index;
    into.any = true;
  }
}

}  // namespace

void Selection::add_weighting_strategy(std::vector<float> weights, float strength) {
  add(WeightingStrategy(std::move(weights), strength));
}

void Selection::add_diversifying_strategy(RowList&& embeddings, float strength,
                                          std::optional<float> minimum_distance) {
  add(DiversifyingStrategy(std::move(embeddings), strength, minimum_distance));
}

void Selection::add_balancing_strategy(Matrix&& class_distributions,
                                       const std::vector<float>& target, float strength) {
  auto created = BalancingStrategy::create(std::move(class_distributions), {}, target, strength);
  if (!created) fail_unexpected_error(created.error().debug_text());
  add(std::move(*created));
}

void Selection::add_subpart_diversifying_strategy(RowList&& embeddings,
                                                  IndexRows&& sample_to_subpart_indices, float strength,
                                                  std::optional<float> minimum_distance) {
  add(SubpartDiversifyingStrategy(DiversifyingStrategy(std::move(embeddings), 1.0f, minimum_distance),
                                  std::move(sample_to_subpart_indices), strength, false));
}

void Selection::add_subpart_similarity_strategy(RowList&& key_embeddings, RowList&& query_embeddings,
                                                IndexRows&& sample_to_subpart_indices, float strength) {
  add(SubpartSimilarityStrategy(
      SimilarityStrategy::from_rows(std::move(key_embeddings), std::move(query_embeddings)),
      std::move(sample_to_subpart_indices), strength, true));
}

void Selection::add_subpart_typicality_strategy(RowList&& embeddings, IndexRows&& sample_to_subpart_indices,
                                                float strength, std::uint64_t num_nearest_neighbors,
                                                std::optional<float> minimum_typicality) {
  add(SubpartTypicalityStrategy(TypicalityStrategy(std::move(embeddings), num_nearest_neighbors, minimum_typicality),
                                std::move(sample_to_subpart_indices), strength, false));
}

void Selection::update_on_select(std::uint64_t selected_sample) {
  for_each_list([&](auto& list) {
    for (auto& s : list) s.update_on_select(selected_sample);
  });
}

// The first test that fires ends the search: the tests after it are not asked.
bool Selection::check_stopping_conditions(std::uint64_t candidate_index) const {
  bool stop = false;
  for_each_list([&](const auto& list) {
    if constexpr (StopTesting<typename std::remove_cvref_t<decltype(list)>::value_type>) {
      for (const auto& s : list) {
        if (stop) return;
        stop = s.check_stopping_condition(candidate_index);
      }
    }
  });
  return stop;
}

namespace {

RoundPlan plan_round(const Selection& sel, std::size_t n_total) {
  RoundPlan plan;
  plan.n = n_total;
  auto add = [&](ScoreSource source, std::size_t len, float strength, float shift) {
    Term t{source, strength, shift};
    if (len == plan.n) {
      t.broadcast = len == 1;
    } else if (len == 1) {
      t.broadcast = true;
    } else if (plan.n == 1) {
      plan.n = len;
    } else {
      fail_unexpected_error("incompatible shapes: a score vector of " + std::to_string(len) +
                            " entries cannot be broadcast to " + std::to_string(plan.n) +
                            " combined scores");
    }
    if (t.broadcast) t.broadcast_value = term_at(t, 0);
    plan.terms.push_back(t);
  };
  std::size_t strategies = 0;
  sel.for_each_list([&](const auto& list) { strategies += list.size(); });
  plan.terms.reserve(strategies);
  plan.scores.reserve(strategies);
  // The precomputed kinds' vectors are computed here, in processing order, and the pass reads
  // them. Moving a vector keeps its buffer, so the pointers stay valid as the list grows.
  sel.for_each_list([&](const auto& list) {
    for (const auto& s : list) {
      if constexpr (kScoredInPass<std::remove_cvref_t<decltype(s)>>) {
        add(&s, s.size(), strength_of(s), shift_of(s));
      } else {
        plan.scores.push_back(s.calculate_scores());
        const std::vector<float>& v = plan.scores.back();
        add(Precomputed{v.data()}, v.size(), strength_of(s), 0.0f);
      }
    }
  });
  return plan;
}

// One byte per candidate, marking the result so far. Zeroed pages come from calloc untouched, so a
// run that ends before its first round costs no memory however large the count.
class CandidateMask {
 public:
  explicit CandidateMask(std::size_t n) { reset(n); }
  ~CandidateMask() { std::free(bytes_); }
  CandidateMask(const CandidateMask&) = delete;
  CandidateMask& operator=(const CandidateMask&) = delete;

  void reset(std::size_t n) {
    std::free(bytes_);
    bytes_ = nullptr;
    size_ = n;
    if (n == 0) return;
    bytes_ = static_cast<std::uint8_t*>(std::calloc(n, 1));
    if (bytes_ == nullptr) throw std::bad_alloc();
  }
  std::size_t size() const { return size_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  void set(std::size_t i) { bytes_[i] = 1; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// Best candidate of a round over the combined scores; taken[i] marks the result so far.
Best best_candidate(const RoundPlan& plan, const CandidateMask& taken) {
  const std::size_t n = plan.n;
  std::size_t chunk = n / (4 * pool_concurrency());
  chunk = chunk < kMinChunk ? kMinChunk : (chunk > kMaxChunk ? kMaxChunk : chunk);
  const std::size_t n_chunks = chunk_count(n, chunk);
  std::vector<Best> partial(n_chunks);
  parallel_chunks(n_chunks, [&](std::size_t c) {
    const std::size_t c0 = c * chunk;
    const std::size_t c1 = c0 + chunk < n ? c0 + chunk : n;
    Best best;
    float acc[kBlock];
    for (std::size_t b0 = c0; b0 < c1; b0 += kBlock) {
      const std::size_t b1 = b0 + kBlock < c1 ? b0 + kBlock : c1;
      for (std::size_t j = 0; j < b1 - b0; ++j) acc[j] = 0.0f;
      for (const Term& t : plan.terms) accumulate(t, b0, b1, acc);
      for (std::size_t i = b0; i < b1; ++i) {
        const float v = taken[i] ? kLowestScore : acc[i - b0];
        if (v != v) {
          best.nan = true;
        } else if (!best.any || v > best.value) {
          best.value = v;
          best.index = i;
          best.any = true;
        }
      }
    }
    partial[c] = best;
  });
  Best best;
  for (const Best& p : partial) merge(best, p);
  return best;
}

}  // namespace

std::vector<std::uint64_t> Selection::run_selection(const std::vector<std::uint64_t>& preselected_indices,
                                                    std::uint64_t n_total_samples,
                                                    std::uint64_t n_samples_to_select) {
  std::vector<std::uint64_t> result(preselected_indices);
  for (std::uint64_t index : preselected_indices) update_on_select(index);

  if (n_total_samples >= (std::uint64_t{1} << 63)) {
    throw Failure("shape too large: " + std::to_string(n_total_samples) +
                  " elements overflow the largest array size");
  }
  // Marks the candidates already in the result. Allocated here whether or not a round runs, so
  // that a count whose scores cannot be held fails the same way every time.
  if (n_total_samples > std::numeric_limits<std::size_t>::max() / sizeof(float)) throw std::bad_alloc();
  CandidateMask taken(static_cast<std::size_t>(n_total_samples));

  bool first_round = true;
  while (result.size() < n_samples_to_select) {
    const RoundPlan plan = plan_round(*this, static_cast<std::size_t>(n_total_samples));
    if (first_round) {
      if (plan.n != taken.size()) taken.reset(plan.n);
      for (std::uint64_t e : result) {
        if (e >= plan.n) fail_index_out_of_bounds(plan.n, e);
        taken.set(e);
      }
      first_round = false;
    }

    std::size_t candidate = 0;
    if (plan.n == 0) fail_missing_value();
    if (plan.n > 1) {
      const Best best = best_candidate(plan, taken);
      // A NaN meets a comparison wherever it stands once there are two entries or more.
      if (best.nan || !best.any) fail_missing_value();
      candidate = best.index;
    }
    // Everything left is already selected (or scores −∞): nothing new can be picked.
    if (taken[candidate]) break;
    if (check_stopping_conditions(candidate)) break;
    update_on_select(candidate);
    result.push_back(candidate);
    taken.set(candidate);
  }
  return result;
}

}  // namespace faskel::selection
