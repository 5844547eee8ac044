// The subpart strategies: sample values from object values, informing the objects of a selected
// sample, the stop tests, their failure texts, and their place in the selection loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "selection/selection.h"
#include "selection/subpart_strategy.h"
#include "test_support.h"

namespace faskel::selection {
namespace {

IndexRows mapping(const std::vector<std::vector<std::uint64_t>>& m) { return IndexRows::from_rows(m); }

SubpartSimilarityStrategy similarity_kind(std::vector<float> values, IndexRows m) {
  return SubpartSimilarityStrategy(SimilarityStrategy(std::move(values)), std::move(m), 1.0f, true);
}

// A typicality strategy whose object values are set by hand.
SubpartTypicalityStrategy typicality_kind(std::vector<float> values, IndexRows m, std::optional<float> threshold) {
  TypicalityStrategy t(rows({{0}, {1}}), 1, threshold);
  t.typicalities = std::move(values);
  return SubpartTypicalityStrategy(std::move(t), std::move(m), 1.0f, false);
}

TEST(Subpart, SampleValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Largest under the total order: +NaN above +∞, −NaN below everything.
  auto s = similarity_kind({0.2f, 0.9f, nan, -nan, 3.0f}, mapping({{0, 1}, {}, {4, 2}, {3, 0}, {3}}));
  const auto v = s.calculate_scores();
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0], 0.9f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_TRUE(std::isnan(v[2]) && !std::signbit(v[2]));
  EXPECT_EQ(v[3], 0.2f);
  EXPECT_TRUE(std::isnan(v[4]) && std::signbit(v[4]));

  // The mean counts a repeated object each time; an empty sample is 0.0.
  auto t = typicality_kind({0.4f, 0.5f, 0.6f}, mapping({{0, 2, 2}, {}, {1}}), std::nullopt);
  const auto m = t.calculate_scores();
  EXPECT_FLOAT_EQ(m[0], (0.4f + 0.6f + 0.6f) / 3.0f);
  EXPECT_EQ(m[1], 0.0f);
  EXPECT_EQ(m[2], 0.5f);
  // Every object value carries the sum informed so far; a sample without objects stays 0.0.
  t.update_on_select(2);
  const auto shifted = t.calculate_scores();
  EXPECT_FLOAT_EQ(shifted[0], m[0] + 0.5f);
  EXPECT_EQ(shifted[1], 0.0f);
  EXPECT_EQ(shifted[2], 1.0f);
}

TEST(Subpart, InformingObjects) {
  auto s = similarity_kind({0.25f, 0.5f, 1.0f}, mapping({{0, 2, 2}, {}, {1, 7}}));
  s.update_on_select(0);
  EXPECT_EQ(s.underlying_strategy().selected_sum, 2.25f);  // repeats informed twice
  s.update_on_select(1);
  EXPECT_EQ(s.underlying_strategy().selected_sum, 2.25f);  // no objects, no change
  EXPECT_EQ(failure_of([&] { s.update_on_select(3); }),
            "The index of the selected_sample (3) is bigger than the number of samples (3)");
  // Object 1 is informed before object 7 fails; it stays informed.
  EXPECT_EQ(failure_of([&] { s.update_on_select(2); }),
            "The index of the selected_sample (7) is bigger than the number of samples (3)");
  EXPECT_EQ(s.underlying_strategy().selected_sum, 2.75f);
  // calculate_scores reaches object 7 of sample 2 and fails with the index-out-of-bounds text.
  EXPECT_EQ(failure_of([&] { s.calculate_scores(); }), "index out of bounds: the len is 3 but the index is 7");
}

TEST(Subpart, TypicalityStopTest) {
  auto t = typicality_kind({0.4f, 0.5f, 0.5f, 0.6f}, mapping({{0, 1}, {2, 3}, {1}, {}}), 0.5f);
  EXPECT_TRUE(t.check_stopping_condition(0));   // mean 0.45 < 0.5
  EXPECT_FALSE(t.check_stopping_condition(1));  // mean 0.55
  EXPECT_FALSE(t.check_stopping_condition(2));  // 0.5 is not below 0.5
  EXPECT_FALSE(t.check_stopping_condition(3));  // no objects never stops
  EXPECT_EQ(failure_of([&] { t.check_stopping_condition(4); }),
            "The index of the candidate_index (4) is bigger than the number of samples (4)");
  // Both sides carry selected_sum: informing sample 1 (1.1) does not change the verdicts.
  t.update_on_select(1);
  EXPECT_TRUE(t.check_stopping_condition(0));
  EXPECT_FALSE(t.check_stopping_condition(1));

  auto none = typicality_kind({0.1f}, mapping({{0}}), std::nullopt);
  EXPECT_FALSE(none.check_stopping_condition(0));
  EXPECT_EQ(failure_of([&] { none.check_stopping_condition(1); }),
            "The index of the candidate_index (1) is bigger than the number of samples (1)");
}

TEST(Subpart, DiversifyingObjects) {
  // Objects on a line at 0, 1 and 3; samples {0}, {1, 2}, {2, 2}.
  SubpartDiversifyingStrategy s(DiversifyingStrategy(rows({{0}, {1}, {3}}), 1.0f, 1.5f),
                                mapping({{0}, {1, 2}, {2, 2}}), 2.0f, false);
  for (float v : s.calculate_scores()) EXPECT_EQ(v, 1e8f);
  s.update_on_select(0);
  // One object informed: distance sum 0; the mean of sample 1 is (0.5 + 4.5) / 2.
  const auto v = s.calculate_scores();
  EXPECT_EQ(v[1], 2.5f);
  EXPECT_EQ(v[2], 4.5f);
  // 1.125 > 2.5 does not hold; sample 0's own object keeps 1e8.
  EXPECT_FALSE(s.check_stopping_condition(1));
  s.update_on_select(2);  // object 3 informed twice
  const auto& under = s.underlying_strategy();
  EXPECT_EQ(under.selected_indices(), (std::vector<std::uint64_t>{0, 2, 2}));
  // min_distances (4.5, 0.5, 4.5), sum over selected 0, 2, 2 = 13.5: sample 1's mean is 16.
  EXPECT_EQ(under.selected_distance_sum(), 13.5f);
  EXPECT_EQ(s.calculate_scores()[1], 16.0f);
  EXPECT_TRUE(s.check_stopping_condition(0) == false);
  EXPECT_EQ(failure_of([&] { s.update_on_select(5); }),
            "The index of the selected_sample (5) is bigger than the number of samples (3)");
}

// Selecting a sample tells its every object to the underlying diversifying strategy, one append
// to its list of selected rows each: a sample of a million objects is a million appends. Their
// cost is counted as the rows that the list's reallocations copy; growing by one slot at a time
// would copy about k / 2 rows per told row after k told rows.
TEST(Subpart, TellingManyObjectsCostsTheSamePerObject) {
  DiversifyingStrategy d(rows({{0}, {1}}), 1.0f, std::nullopt);
  std::size_t copied = 0;
  std::size_t capacity = d.selected_indices().capacity();
  std::size_t next_check = 1000;
  for (std::size_t told = 1; told <= 1'000'000; ++told) {
    const std::size_t before = d.selected_indices().size();
    d.update_on_select(told % 2);
    if (d.selected_indices().capacity() != capacity) {
      copied += before;
      capacity = d.selected_indices().capacity();
    }
    if (told == next_check) {
      ASSERT_LE(copied, 2 * told) << "rows copied after " << told << " told rows";
      next_check *= 10;
    }
  }

  // The same through the selection loop: one preselected sample of a million objects.
  std::vector<std::uint64_t> objects(1'000'000);
  for (std::size_t g = 0; g < objects.size(); ++g) objects[g] = g % 2;
  Selection sel;
  sel.add_subpart_diversifying_strategy(rows({{0}, {1}}), mapping({objects}), 1.0f, std::nullopt);
  EXPECT_EQ(sel.run_selection({0}, 1, 1), std::vector<std::uint64_t>{0});
  const auto& told = sel.subpart_diversifying_strategies()[0].underlying_strategy().selected_indices();
  ASSERT_EQ(told.size(), objects.size());
  EXPECT_EQ(told, objects);
}

TEST(Subpart, InsideTheSelectionLoop) {
  // Three samples, one object each, objects at 0, 1 and 3: the subpart diversifying strategy
  // picks like a plain one (0, then 2, then 1), and its threshold stops before 1.
  Selection sel;
  sel.add_subpart_diversifying_strategy(rows({{0}, {1}, {3}}), mapping({{0}, {1}, {2}}), 1.0f, std::nullopt);
  EXPECT_EQ(sel.run_selection({}, 3, 3), (std::vector<std::uint64_t>{0, 2, 1}));
  Selection stop;
  stop.add_subpart_diversifying_strategy(rows({{0}, {1}, {3}}), mapping({{0}, {1}, {2}}), 1.0f, 1.5f);
  EXPECT_EQ(stop.run_selection({}, 3, 3), (std::vector<std::uint64_t>{0, 2}));

  // Subpart similarity: sample 1 holds the object on the query, sample 2 the nearer of the rest.
  Selection sim;
  sim.add_subpart_similarity_strategy(rows({{5, 0}, {0, 0}, {1, 0}, {9, 0}}), rows({{0, 0}}),
                                      mapping({{0, 3}, {1}, {2, 3}}), 1.0f);
  EXPECT_EQ(sim.run_selection({}, 3, 3), (std::vector<std::uint64_t>{1, 2, 0}));

  // Subpart typicality stops once the best remaining sample's mean falls below the minimum.
  Selection typ;
  typ.add(
      typicality_kind({0.9f, 0.8f, 0.1f}, mapping({{0}, {2}, {1}}), 0.5f));
  EXPECT_EQ(typ.run_selection({}, 3, 3), (std::vector<std::uint64_t>{0, 2}));
}

TEST(Subpart, OrderOfUpdatesAndStopTests) {
  // Preselecting sample 0 informs the diversifying kind before the similarity kind fails on its
  // object 5; the typicality kind, last, is never reached.
  Selection sel;
  sel.add_subpart_diversifying_strategy(rows({{0}, {1}}), mapping({{0}, {1}}), 1.0f, std::nullopt);
  sel.add(similarity_kind({1.0f}, mapping({{5}, {0}})));
  sel.add(typicality_kind({0.5f, 0.5f}, mapping({{0}, {1}}), std::nullopt));
  EXPECT_EQ(failure_of([&] { sel.run_selection({0}, 2, 2); }),
            "The index of the selected_sample (5) is bigger than the number of samples (1)");
  EXPECT_EQ(sel.subpart_diversifying_strategies()[0].underlying_strategy().selected_indices(),
            std::vector<std::uint64_t>{0});
  EXPECT_EQ(sel.subpart_typicality_strategies()[0].underlying_strategy().selected_sum, 0.0f);

  // The weights make sample 2 the candidate. A single-sample strategy broadcasts its score but
  // fails the stop test of candidate 2, so the test that fires first decides the outcome.
  auto weighted = [] {
    Selection s;
    s.add_weighting_strategy(std::vector<float>{1, 1, 5}, 1.0f);
    return s;
  };
  auto firing_diversifying = [] { return DiversifyingStrategy(rows({{0}, {1}, {2}}), 1.0f, 1e5f); };
  // Diversifying fires before the subpart diversifying test is asked.
  Selection a = weighted();
  a.add(firing_diversifying());
  a.add_subpart_diversifying_strategy(rows({{0}}), mapping({{0}}), 1.0f, 1.0f);
  EXPECT_EQ(a.run_selection({}, 3, 3), std::vector<std::uint64_t>{});
  // Subpart diversifying fires before the subpart typicality test is asked.
  Selection b = weighted();
  b.add_subpart_diversifying_strategy(rows({{0}, {1}, {2}}), mapping({{0}, {1}, {2}}), 1.0f, 1e5f);
  b.add(typicality_kind({0.5f}, mapping({{0}}), 0.1f));
  EXPECT_EQ(b.run_selection({}, 3, 3), std::vector<std::uint64_t>{});
  // Otherwise the subpart typicality test is asked, and fails on the candidate.
  Selection c = weighted();
  c.add(typicality_kind({0.5f}, mapping({{0}}), std::nullopt));
  EXPECT_EQ(failure_of([&] { c.run_selection({}, 3, 3); }),
            "The index of the candidate_index (2) is bigger than the number of samples (1)");
}

TEST(Subpart, FailedAddAppendsNothing) {
  Selection sel;
  EXPECT_EQ(failure_of([&] { sel.add_subpart_similarity_strategy(RowList{}, rows({{0}}), mapping({{0}}), 1.0f); }),
            "Empty list of key_embeddings is not supported");
  EXPECT_EQ(failure_of([&] { sel.add_subpart_similarity_strategy(rows({{0}}), RowList{}, mapping({{0}}), 1.0f); }),
            "Empty list of query_embeddings is not supported");
  EXPECT_NE(failure_of([&] {
              sel.add_subpart_diversifying_strategy(rows({{0}, {0, 1}}), mapping({{0}}), 1.0f, std::nullopt);
            }).find("unexpected error result"),
            std::string::npos);
  EXPECT_TRUE(sel.subpart_similarity_strategies().empty());
  EXPECT_TRUE(sel.subpart_diversifying_strategies().empty());
}

}  // namespace
}  // namespace faskel::selection
