#include "selection/subpart_strategy.h"

#include "core/failure.h"
#include "core/pool.h"
#include "core/vector_lanes.h"

namespace faskel::selection {
namespace {

// Samples per task of calculate_scores: each costs a few additions per object.
constexpr std::size_t kSampleGrain = 4096;

// Every object value is base[g] + shift, one float addition, as the kinds define them.
struct ObjectValues {
  const float* base;
  float shift;
  float operator()(std::uint64_t g) const { return base[g] + shift; }
};

ObjectValues object_values(const DiversifyingStrategy& s) {
  return {s.min_distances().data(), s.selected_distance_sum()};
}
ObjectValues object_values(const SimilarityStrategy& s) { return {s.similarities.data(), s.selected_sum}; }
ObjectValues object_values(const TypicalityStrategy& s) { return {s.typicalities.data(), s.selected_sum}; }

const std::optional<float>& threshold(const DiversifyingStrategy& s) { return s.stopping_condition(); }
const std::optional<float>& threshold(const TypicalityStrategy& s) { return s.stopping_condition; }

// s from −0, the values added in list order (repeats count each time), divided by the count.
float mean_value(const ObjectValues& v, const std::uint64_t* g, std::size_t len) {
  float s = -0.0f;
  for (std::size_t t = 0; t < len; ++t) s = s + v(g[t]);
  return s / static_cast<float>(len);
}

float sample_value(const ObjectValues& v, const std::uint64_t* g, std::size_t len, bool use_max) {
  if (len == 0) return 0.0f;
  if (!use_max) return mean_value(v, g, len);
  float best = v(g[0]);
  std::uint32_t best_key = total_order_key(best);
  for (std::size_t t = 1; t < len; ++t) {
    const float x = v(g[t]);
    const std::uint32_t key = total_order_key(x);
    if (key > best_key) {
      best = x;
      best_key = key;
    }
  }
  return best;
}

}  // namespace

template <class Underlying>
SubpartStrategy<Underlying>::SubpartStrategy(Underlying underlying_strategy,
                                             IndexRows sample_to_subpart_indices, float strength,
                                             bool use_max)
    : underlying_(std::move(underlying_strategy)),
      mapping_(std::move(sample_to_subpart_indices)),
      strength_(strength),
      use_max_(use_max) {
  const std::size_t n_objects = object_count();
  for (std::uint64_t g : mapping_.values) {
    if (g >= n_objects) {
      first_bad_object_ = g;
      break;
    }
  }
}

template <class Underlying>
std::vector<float> SubpartStrategy<Underlying>::calculate_scores() const {
  if (first_bad_object_) fail_index_out_of_bounds(object_count(), *first_bad_object_);
  const ObjectValues v = object_values(underlying_);
  std::vector<float> scores(size());
  parallel_for(size(), kSampleGrain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      scores[i] = sample_value(v, mapping_.row(i), mapping_.row_length(i), use_max_);
    }
  });
  return scores;
}

template <class Underlying>
void SubpartStrategy<Underlying>::update_on_select(std::uint64_t selected_sample) {
  if (selected_sample >= size()) fail_selected_sample_out_of_range(selected_sample, size());
  const std::uint64_t* g = mapping_.row(selected_sample);
  const std::size_t len = mapping_.row_length(selected_sample);
  // Each underlying update tests its object index itself, with the same message.
  for (std::size_t t = 0; t < len; ++t) underlying_.update_on_select(g[t]);
}

template <class Underlying>
bool SubpartStrategy<Underlying>::check_stopping_condition(std::uint64_t candidate_index) const
  requires kHasStopTest
{
  if (candidate_index >= size()) fail_candidate_index_out_of_range(candidate_index, size());
  const std::optional<float>& t = threshold(underlying_);
  if (!t) return false;
  const std::uint64_t* g = mapping_.row(candidate_index);
  const std::size_t len = mapping_.row_length(candidate_index);
  if (len == 0) return false;
  for (std::size_t j = 0; j < len; ++j) {
    if (g[j] >= object_count()) fail_index_out_of_bounds(object_count(), g[j]);
  }
  const ObjectValues v = object_values(underlying_);
  // The threshold carries the offset that every object value carries; strict, so equal values
  // and a NaN on either side do not stop.
  return (*t + v.shift) > mean_value(v, g, len);
}

template class SubpartStrategy<DiversifyingStrategy>;
template class SubpartStrategy<SimilarityStrategy>;
template class SubpartStrategy<TypicalityStrategy>;

}  // namespace faskel::selection
