// The error of the 2D layout: every fallible step of a PaCMAP run returns its result or a
// PacmapError, one kind per failure, each with a fixed text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace faskel::layout {

// A failure of the neighbour index: the step that failed and the library's own message.
struct IndexFailure {
  enum class Step { kConstruct, kReserve, kAdd, kSearch };
  Step step;
  std::string message;
  // A reservation, an add or a search that ran out of memory: reported as memory exhaustion, not
  // by its text.
  bool out_of_memory = false;

  std::string text() const;
};

// kNormalParameters and kPcaNotInitialized keep their place and text, though the driver never
// produces them: its normal distribution has the fixed parameters 0 and 1, and it fits the PCA of
// a PCA layout in the same step that prepares the data.
class PacmapError {
 public:
  enum class Kind {
    kTooFewSamples,
    kNeighborPairShape,
    kEmptyMeanAxis,
    kNormalParameters,
    kNoNearestNeighbors,
    kNoFarPoints,
    kEmptyMinMax,
    kZeroRange,
    kPcaFailure,
    kIndexFailure,
    kPcaNotInitialized,
  };
  // Which parameter of a normal distribution was refused.
  enum class NormalParameter { kMean, kDeviation };

  static PacmapError of(Kind kind) { return PacmapError(kind); }
  static PacmapError neighbor_pair_shape(std::array<std::uint64_t, 2> expected, std::vector<std::uint64_t> actual);
  static PacmapError normal_parameters(NormalParameter which);
  static PacmapError pca_failure(std::string message);
  static PacmapError index_failure(IndexFailure failure);

  Kind kind() const { return kind_; }

  // Writes the kind's text.
  void message(std::ostream& sink) const;
  std::string message() const;

 private:
  explicit PacmapError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::array<std::uint64_t, 2> expected_shape_{};
  std::vector<std::uint64_t> actual_shape_;
  NormalParameter normal_parameter_ = NormalParameter::kMean;
  std::string pca_message_;
  std::optional<IndexFailure> index_failure_;
};

}  // namespace faskel::layout
