#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "selection/selection.h"
#include "selection/score_maps.h"
#include "test_support.h"

namespace faskel::selection {
namespace {

using Indices = std::vector<std::uint64_t>;

Matrix matrix_of(const std::vector<std::vector<float>>& r) { return Matrix::from_rows(rows(r)); }

// The loop written the plain way: whole score vectors, broadcast additions, a sequential arg max.
// The engine fuses, blocks and parallelises all of this; both must pick the same indices.
Indices reference_run(Selection& sel, const Indices& pre, std::size_t n_total, std::size_t n_select) {
  Indices result = pre;
  for (auto i : pre) sel.update_on_select(i);
  while (result.size() < n_select) {
    std::vector<float> combined(n_total, 0.0f);
    auto add = [&](const std::vector<float>& scores, float strength) {
      const auto t = log_potential(scores, strength);
      if (t.size() == combined.size()) {
        for (std::size_t k = 0; k < t.size(); ++k) combined[k] = combined[k] + t[k];
      } else if (t.size() == 1) {
        for (auto& c : combined) c = c + t[0];
      } else if (combined.size() == 1) {
        const float c0 = combined[0];
        combined.assign(t.size(), 0.0f);
        for (std::size_t k = 0; k < t.size(); ++k) combined[k] = c0 + t[k];
      } else {
        throw Failure("shapes");
      }
    };
    for (auto& s : sel.weighting_strategies()) add(s.calculate_scores(), s.strength);
    for (auto& s : sel.diversifying_strategies()) add(s.calculate_scores(), s.strength());
    for (auto& s : sel.balancing_strategies()) add(s.calculate_scores(), s.strength());
    for (auto e : result) combined.at(e) = std::numeric_limits<float>::lowest();
    std::size_t best = 0;
    for (std::size_t k = 1; k < combined.size(); ++k) {
      if (std::isnan(combined[k]) || std::isnan(combined[best])) throw Failure("nan");
      if (combined[k] > combined[best]) best = k;
    }
    if (std::find(result.begin(), result.end(), best) != result.end()) break;
    bool stop = false;
    for (auto& s : sel.diversifying_strategies()) stop = stop || s.check_stopping_condition(best);
    if (stop) break;
    sel.update_on_select(best);
    result.push_back(best);
  }
  return result;
}

TEST(Selection, WeightingPicksByWeightPlusSelectedSum) {
  Selection sel;
  sel.add_weighting_strategy(std::vector<float>{1, 3, 2}, 1.0f);
  EXPECT_EQ(sel.run_selection({}, 3, 1), (Indices{1}));
  EXPECT_EQ(sel.weighting_strategies()[0].selected_sum, 3.0f);
  EXPECT_EQ(sel.weighting_strategies()[0].calculate_scores(), (std::vector<float>{4, 6, 5}));

  Selection fresh;
  fresh.add_weighting_strategy(std::vector<float>{1, 3, 2}, 1.0f);
  EXPECT_EQ(fresh.run_selection({}, 3, 3), (Indices{1, 2, 0}));
}

TEST(Selection, DiversifyingWorkedExample) {
  Selection sel;
  sel.add_diversifying_strategy(rows({{0}, {1}, {3}}), 1.0f, std::nullopt);
  EXPECT_EQ(sel.run_selection({}, 3, 2), (Indices{0, 2}));
  const auto& d = sel.diversifying_strategies()[0];
  EXPECT_EQ(d.min_distances(), (std::vector<float>{4.5f, 0.5f, 4.5f}));
  EXPECT_EQ(d.selected_distance_sum(), 9.0f);
  EXPECT_EQ(d.calculate_scores(), (std::vector<float>{13.5f, 9.5f, 13.5f}));

  Selection all;
  all.add_diversifying_strategy(rows({{0}, {1}, {3}}), 1.0f, std::nullopt);
  EXPECT_EQ(all.run_selection({}, 3, 3), (Indices{0, 2, 1}));

  // With a minimum distance of 1.5 (threshold 1.125) the third round stops before row 1.
  Selection stopping;
  stopping.add_diversifying_strategy(rows({{0}, {1}, {3}}), 1.0f, 1.5f);
  EXPECT_EQ(*stopping.diversifying_strategies()[0].stopping_condition(), 1.125f);
  EXPECT_EQ(stopping.run_selection({}, 3, 3), (Indices{0, 2}));
}

TEST(Selection, DiversifyingStopTestEdges) {
  // A negative minimum distance acts as its absolute value; 0 and NaN never stop.
  for (float t : {-1.5f, 0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    Selection sel;
    sel.add_diversifying_strategy(rows({{0}, {1}, {3}}), 1.0f, t);
    EXPECT_EQ(sel.run_selection({}, 3, 3).size(), t < 0 ? 2u : 3u) << t;
  }
  // Before any update the minima are 1e8: only t above about 14142 stops at once.
  Selection far;
  far.add_diversifying_strategy(rows({{0}, {1}}), 1.0f, 14143.0f);
  EXPECT_TRUE(far.run_selection({}, 2, 2).empty());

  // Selecting a row twice counts its distance twice; alone it counts 1e8 per entry.
  Selection twice;
  twice.add_diversifying_strategy(rows({{0}, {2}}), 1.0f, std::nullopt);
  twice.run_selection({0, 0}, 2, 0);
  EXPECT_EQ(twice.diversifying_strategies()[0].selected_distance_sum(), 2e8f);
  twice.run_selection({1}, 2, 0);
  EXPECT_EQ(twice.diversifying_strategies()[0].min_distances(), (std::vector<float>{2.0f, 2.0f}));
}

TEST(Selection, BalancingScores) {
  auto strategy = [](std::vector<std::vector<float>> rows, std::vector<float> target) {
    Selection sel;
    sel.add_balancing_strategy(matrix_of(rows), target, 1.0f);
    return sel;
  };
  Selection sel = strategy({{1, 0}, {0.5f, 0.5f}, {0, 0}, {0, 1}}, {0.5f, 0.5f});
  const auto& b = sel.balancing_strategies()[0];
  auto s = b.calculate_scores();
  EXPECT_NEAR(s[0], 0.08686f, 1e-5f);
  EXPECT_NEAR(s[1], 1.4427f, 1e-4f);
  EXPECT_NEAR(s[2], 0.04343f, 1e-5f);
  sel.update_on_select(0);  // the balancing strategy is the only one told
  s = b.calculate_scores();
  EXPECT_NEAR(s[3], 1.4427f, 1e-4f);
  EXPECT_NEAR(s[0], 0.08686f, 1e-5f);
  sel.update_on_select(0);
  EXPECT_EQ(b.class_totals(), (std::vector<float>{2, 0}));

  // An exact one-hot match (r = 0) is the best score there is, not the worst.
  Selection onehot = strategy({{1, 0}, {0.9f, 0.1f}, {0, 1}}, {1, 0});
  s = onehot.balancing_strategies()[0].calculate_scores();
  EXPECT_EQ(s[0], 1e10f);
  EXPECT_NEAR(s[1], 9.4912f, 1e-3f);
  EXPECT_NEAR(s[2], 0.04343f, 1e-5f);
  EXPECT_EQ(onehot.run_selection({}, 3, 3), (Indices{0, 1, 2}));

  // Zero classes: every score is the guard's.
  Selection none = strategy({{}, {}}, {});
  EXPECT_EQ(none.balancing_strategies()[0].calculate_scores(), (std::vector<float>{1e10f, 1e10f}));
}

TEST(Selection, BalancingFailures) {
  Selection sel;
  EXPECT_EQ(failure_of([&] { sel.add_balancing_strategy(matrix_of({{0.2f, 0.8f}, {0.6f, 0.4f}}), {1, 0, 0}, 1); }),
            "unexpected error result: DimensionMismatch(2, 3)");
  EXPECT_TRUE(sel.balancing_strategies().empty());
  sel.add_balancing_strategy(matrix_of({{0.2f, 0.8f}}), {1, 0}, 1);
  EXPECT_EQ(failure_of([&] { sel.update_on_select(1); }), "assertion failed: index < dim");
  EXPECT_EQ(sel.balancing_strategies()[0].class_totals(), (std::vector<float>{0, 0}));
}

TEST(Selection, PreselectionAndCounts) {
  Selection sel;
  sel.add_weighting_strategy(std::vector<float>(10, 1.0f), 1.0f);
  // No round runs: the preselection comes back as given, and is still applied.
  EXPECT_EQ(sel.run_selection({5, 5}, 10, 1), (Indices{5, 5}));
  EXPECT_EQ(sel.weighting_strategies()[0].selected_sum, 2.0f);
  EXPECT_TRUE(sel.run_selection({}, 10, 0).empty());
  // Without strategies every score is 0 and the lowest free index wins.
  Selection plain;
  EXPECT_EQ(plain.run_selection({}, 10, 3), (Indices{0, 1, 2}));
  EXPECT_EQ(plain.run_selection({1}, 10, 3), (Indices{1, 0, 2}));
  // Asking for more than there is ends the run; it never repeats a pick.
  EXPECT_EQ(plain.run_selection({2}, 3, 10), (Indices{2, 0, 1}));
  // A preselected index beyond the scores fails only once a round runs.
  EXPECT_EQ(plain.run_selection({7}, 3, 1), (Indices{7}));
  EXPECT_EQ(failure_of([&] { plain.run_selection({7}, 3, 2); }),
            "index out of bounds: the len is 3 but the index is 7");
}

TEST(Selection, BroadcastingOfScoreVectors) {
  // A single weight adds the same term to every candidate (and then cannot be told of sample 1).
  Selection single;
  single.add_weighting_strategy(std::vector<float>{5}, 1.0f);
  single.add_weighting_strategy(std::vector<float>{1, 3, 2}, 1.0f);
  EXPECT_EQ(failure_of([&] { single.run_selection({}, 3, 1); }),
            "The index of the selected_sample (1) is bigger than the number of samples (1)");
  // One total sample and four weights: the combined scores take four entries.
  Selection grow;
  grow.add_weighting_strategy(std::vector<float>{1, 4, 3, 2}, 1.0f);
  EXPECT_EQ(grow.run_selection({}, 1, 4), (Indices{1, 2, 3, 0}));
  // Any other pair of lengths is refused when a round runs.
  Selection bad;
  bad.add_weighting_strategy(std::vector<float>{1, 2}, 1.0f);
  EXPECT_EQ(bad.run_selection({}, 3, 0), Indices{});
  EXPECT_EQ(failure_of([&] { bad.run_selection({}, 3, 1); }).rfind("unexpected error result: ", 0), 0u);
  Selection empty_rows;
  empty_rows.add_diversifying_strategy(rows({}), 1.0f, std::nullopt);
  EXPECT_EQ(failure_of([&] { empty_rows.run_selection({}, 1, 1); }),
            "missing value: a value was required but none was present");
}

TEST(Selection, FailuresAndWhatStaysApplied) {
  Selection sel;
  sel.add_weighting_strategy(std::vector<float>{1, 2, 3}, 1.0f);
  sel.add_diversifying_strategy(rows({{0}, {1}}), 1.0f, std::nullopt);
  EXPECT_EQ(failure_of([&] { sel.run_selection({2}, 3, 3); }),
            "The index of the selected_sample (2) is bigger than the number of samples (2)");
  // The weighting strategy had been told of sample 2 before the diversifying one refused it.
  EXPECT_EQ(sel.weighting_strategies()[0].selected_sum, 3.0f);
  EXPECT_EQ(failure_of([&] { sel.run_selection({}, std::uint64_t{1} << 63, 0); }).rfind("shape too large", 0), 0u);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer aborts on an allocation it cannot serve
  EXPECT_THROW(sel.run_selection({}, std::uint64_t{1} << 40, 0), std::bad_alloc);
#endif
  EXPECT_EQ(failure_of([&] { sel.diversifying_strategies()[0].check_stopping_condition(2); }),
            "The index of the candidate_index (2) is bigger than the number of samples (2)");

  // A NaN strength makes every term NaN: no candidate can be taken, unless there is only one.
  Selection nan;
  nan.add_weighting_strategy(std::vector<float>{1, 2}, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(failure_of([&] { nan.run_selection({}, 2, 1); }), "missing value: a value was required but none was present");
  Selection nan_single;
  nan_single.add_weighting_strategy(std::vector<float>{1}, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan_single.run_selection({}, 1, 1), (Indices{0}));
}

TEST(Selection, TwoRunsCarryTheStrategiesState) {
  Selection sel;
  sel.add_weighting_strategy(std::vector<float>{1, 3, 2, 7}, 1.0f);
  EXPECT_EQ(sel.run_selection({2}, 4, 2), (Indices{2, 3}));
  EXPECT_EQ(sel.run_selection({2}, 4, 2), (Indices{2, 3}));
  // Sample 2 counted twice, sample 3 twice.
  EXPECT_EQ(sel.weighting_strategies()[0].selected_sum, 2 + 7 + 2 + 7.0f);
}

// The fused, parallel rounds against the plain loop, on problems large enough for many chunks and
// with duplicated rows to make ties.
TEST(Selection, FusedRoundsPickWhatThePlainLoopPicks) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0, 1);
  for (std::size_t n : {5u, 257u, 20000u}) {
    const std::size_t d = 9, k = 4;
    std::vector<std::vector<float>> emb(n, std::vector<float>(d)), cls(n, std::vector<float>(k));
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (auto& x : emb[i]) x = u(rng);
      float sum = 0;
      for (auto& x : cls[i]) sum += (x = u(rng));
      for (auto& x : cls[i]) x /= sum;
      w[i] = u(rng);
      if (i % 7 == 3) {
        emb[i] = emb[i - 1];
        cls[i] = cls[i - 1];
        w[i] = w[i - 1];
      }
    }
    auto build = [&] {
      Selection sel;
      sel.add_weighting_strategy(w, 0.5f);
      sel.add_diversifying_strategy(rows(emb), 1.0f, 0.05f);
      sel.add_balancing_strategy(matrix_of(cls), {0.4f, 0.3f, 0.2f, 0.1f}, 2.0f);
      return sel;
    };
    Selection fused = build(), plain = build();
    const auto got = fused.run_selection({1}, n, 60);
    const auto want = reference_run(plain, {1}, n, 60);
    EXPECT_EQ(got, want) << "n=" << n;
    EXPECT_EQ(fused.diversifying_strategies()[0].min_distances(), plain.diversifying_strategies()[0].min_distances());
  }
}

}  // namespace
}  // namespace faskel::selection
