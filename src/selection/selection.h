// The greedy selection over a combination of strategies.
//
// Every round, each strategy scores every candidate; the combined score of candidate i is
// Σ strength · ln(max(score_i, 1e-8)) over the strategies, added in processing order (the kinds
// in the order of the lists below, each list in insertion order). Candidates already in the result
// are put out of reach, the best one is taken unless a stop test fires, and every strategy is told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "selection/balancing_strategy.h"
#include "selection/diversifying_strategy.h"
#include "selection/subpart_strategy.h"
#include "selection/weighting_strategy.h"

namespace faskel::selection {

class Selection {
 public:
  // ---- appending: each add puts one record at the end of its kind's list, or fails and appends
  // nothing --------------------------------------------------------------------------------------

  void add_weighting_strategy(std::vector<float> weights, float strength);

  // A DiversifyingStrategy over the rows (one per sample); fails on rows of uneven length.
  void add_diversifying_strategy(RowList&& embeddings, float strength, std::optional<float> minimum_distance);

  // A balancing strategy over n × k class distributions; fails when the target does not have k
  // values.
  void add_balancing_strategy(Matrix&& class_distributions, const std::vector<float>& target,
                              float strength);

  // A subpart diversifying strategy: a DiversifyingStrategy over the object rows (strength 1, the
  // optional minimum distance as given), scored by the mean over each sample's objects.
  void add_subpart_diversifying_strategy(RowList&& embeddings, IndexRows&& sample_to_subpart_indices,
                                         float strength, std::optional<float> minimum_distance);

  // A subpart similarity strategy: the similarity of every object row (key) to the query rows,
  // scored by the largest over each sample's objects. Fails on empty key or query lists and on
  // rows of uneven length.
  void add_subpart_similarity_strategy(RowList&& key_embeddings, RowList&& query_embeddings,
                                       IndexRows&& sample_to_subpart_indices, float strength);

  // A subpart typicality strategy: the typicality of every object row among the others (its k
  // nearest), scored by the mean over each sample's objects. The rows must already be valid for a
  // typicality (two or more of one length, k > 0).
  void add_subpart_typicality_strategy(RowList&& embeddings, IndexRows&& sample_to_subpart_indices, float strength,
                                       std::uint64_t num_nearest_neighbors,
                                       std::optional<float> minimum_typicality);

  // A strategy built elsewhere (the tests build some by hand), at the end of its kind's list.
  template <class Strategy>
  void add(Strategy&& strategy) {
    // A failing append leaves its list as it was: a list that grows moves its records, and only a
    // move that cannot throw is sure to leave every record it moved intact.
    static_assert(std::is_nothrow_move_constructible_v<std::remove_cvref_t<Strategy>>);
    list<std::remove_cvref_t<Strategy>>().push_back(std::forward<Strategy>(strategy));
  }

  // ---- the lists, in processing order -----------------------------------------------------------

  const std::vector<WeightingStrategy>& weighting_strategies() const { return list<WeightingStrategy>(); }
  const std::vector<DiversifyingStrategy>& diversifying_strategies() const { return list<DiversifyingStrategy>(); }
  const std::vector<BalancingStrategy>& balancing_strategies() const { return list<BalancingStrategy>(); }
  const std::vector<SubpartDiversifyingStrategy>& subpart_diversifying_strategies() const {
    return list<SubpartDiversifyingStrategy>();
  }
  const std::vector<SubpartSimilarityStrategy>& subpart_similarity_strategies() const {
    return list<SubpartSimilarityStrategy>();
  }
  const std::vector<SubpartTypicalityStrategy>& subpart_typicality_strategies() const {
    return list<SubpartTypicalityStrategy>();
  }

  // f(list) for the list of every kind, in processing order.
  template <class F>
  void for_each_list(F&& f) const {
    std::apply([&](const auto&... lists) { (f(lists), ...); }, lists_);
  }

  // ---- selecting ----------------------------------------------------------------------------------

  // The preselected indices, in the caller's order and repeats kept, then the picks in the order
  // picked. `n_samples_to_select` counts the whole result. Strategy state carries over from run to
  // run and the preselected indices are applied again. The run ends early when a stop test fires
  // or when no candidate outside the result is left.
  std::vector<std::uint64_t> run_selection(const std::vector<std::uint64_t>& preselected_indices,
                                           std::uint64_t n_total_samples,
                                           std::uint64_t n_samples_to_select);

  // Tells every strategy, in processing order, that `selected_sample` was selected.
  void update_on_select(std::uint64_t selected_sample);

 private:
  // The kinds in processing order: the one place that lists them, so that scoring, informing and
  // stop tests cannot leave a kind out.
  using Lists = std::tuple<std::vector<WeightingStrategy>, std::vector<DiversifyingStrategy>,
                           std::vector<BalancingStrategy>, std::vector<SubpartDiversifyingStrategy>,
                           std::vector<SubpartSimilarityStrategy>, std::vector<SubpartTypicalityStrategy>>;

  template <class F>
  void for_each_list(F&& f) {
    std::apply([&](auto&... lists) { (f(lists), ...); }, lists_);
  }

  template <class Strategy>
  std::vector<Strategy>& list() { return std::get<std::vector<Strategy>>(lists_); }
  template <class Strategy>
  const std::vector<Strategy>& list() const { return std::get<std::vector<Strategy>>(lists_); }

  bool check_stopping_conditions(std::uint64_t candidate_index) const;

  Lists lists_;
};

}  // namespace faskel::selection
