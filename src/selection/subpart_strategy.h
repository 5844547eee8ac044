// Subpart strategies: whole samples are selected, but judged by their objects.
//
// Every sample lists the indices of its objects among the object rows of an underlying strategy.
// A sample's value is the largest (`use_max`) or the mean of its objects' values, and 0.0 when it
// has no object; selecting a sample informs the underlying strategy of each of its objects, in
// list order and repeats included. Object values are, per kind:
//   diversifying  min_distances[g] + selected_distance_sum of the DiversifyingStrategy
//   similarity    similarities[g] + selected_sum
//   typicality    typicalities[g] + selected_sum
// The diversifying and typicality kinds also stop the selection when the mean object value of the
// candidate lies below their threshold (carrying the same offset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "selection/diversifying_strategy.h"
#include "selection/similarity.h"
#include "selection/typicality.h"

namespace faskel::selection {

template <class Underlying>
class SubpartStrategy {
 public:
  static constexpr bool kHasStopTest = !std::is_same_v<Underlying, SimilarityStrategy>;

  // Object indices are not compared with the object count here: one beyond it fails only when an
  // operation reaches it.
  SubpartStrategy(Underlying underlying_strategy, IndexRows sample_to_subpart_indices, float strength,
                  bool use_max);

  std::size_t size() const { return mapping_.size(); }  // the sample count
  std::size_t object_count() const { return underlying_.size(); }
  float strength() const { return strength_; }
  const Underlying& underlying_strategy() const { return underlying_; }

  // One value per sample. Fails with the index-out-of-bounds failure at the first object index
  // (in sample order, then list order) at or beyond the object count.
  std::vector<float> calculate_scores() const;

  // Informs the underlying strategy of every object of the sample; fails with the selected_sample
  // message for a sample (sample count) or an object (object count) that does not exist. Objects
  // informed before a failing one stay informed.
  void update_on_select(std::uint64_t selected_sample);

  // True when the candidate's mean object value lies below the threshold (both sides carrying the
  // same offset); false without a threshold or for a sample without objects. Fails with the
  // candidate_index message for a sample that does not exist, whether or not there is a threshold.
  bool check_stopping_condition(std::uint64_t candidate_index) const
    requires kHasStopTest;

 private:
  Underlying underlying_;
  IndexRows mapping_;
  float strength_;
  bool use_max_;
  // The first object index of the mapping at or beyond the object count, if any: the mapping and
  // the object count never change, so calculate_scores need not test every index every round.
  std::optional<std::uint64_t> first_bad_object_;
};

using SubpartDiversifyingStrategy = SubpartStrategy<DiversifyingStrategy>;
using SubpartSimilarityStrategy = SubpartStrategy<SimilarityStrategy>;
using SubpartTypicalityStrategy = SubpartStrategy<TypicalityStrategy>;

extern template class SubpartStrategy<DiversifyingStrategy>;
extern template class SubpartStrategy<SimilarityStrategy>;
extern template class SubpartStrategy<TypicalityStrategy>;

}  // namespace faskel::selection
