/*
 * Turns each layout error into its fixed text. The named constructors set the kind and fill only
 * the field that kind's text reads: the two shapes, the refused normal parameter, the PCA message
 * or the index failure. message writes the kind's text into a stream and inserts those fields
 * where they belong. The string overload gathers that same stream output.
 */
#include "layout/pacmap_error.h"

#include <sstream>

namespace faskel::layout {
namespace {

// Writes the values as "[a, b, ...]", with the separator put before every value but the first, so
// a count of zero gives "[]".
void write_shape(std::ostream& sink, const std::uint64_t* values, std::size_t count) {
  sink << '[';
  for (std::size_t k = 0; k < count; ++k) sink << (k > 0 ? ", " : "") << values[k];
  sink << ']';
}

}  // namespace

std::string IndexFailure::text() const {
  switch (step) {
    case Step::kConstruct:
      return "failed to construct index: " + message;
    case Step::kReserve:
      return "failed to reserve space for vectors: " + message;
    case Step::kAdd:
      return "failed to add vector: " + message;
    case Step::kSearch:
      return "failed to search for nearest neighbors: " + message;
  }
  // Reached only by a step value outside the four cases; the library's message is then returned
  // bare.
  return message;
}

// The expected shape always has two entries. The actual shape keeps whatever count it is given,
// and write_shape prints that count.
PacmapError PacmapError::neighbor_pair_shape(std::array<std::uint64_t, 2> expected, std::vector<std::uint64_t> actual) {
  PacmapError e(Kind::kNeighborPairShape);
  e.expected_shape_ = expected;
  e.actual_shape_ = std::move(actual);
  return e;
}

PacmapError PacmapError::normal_parameters(NormalParameter which) {
  PacmapError e(Kind::kNormalParameters);
  e.normal_parameter_ = which;
  return e;
}

PacmapError PacmapError::pca_failure(std::string message) {
  PacmapError e(Kind::kPcaFailure);
  e.pca_message_ = std::move(message);
  return e;
}

PacmapError PacmapError::index_failure(IndexFailure failure) {
  PacmapError e(Kind::kIndexFailure);
  e.index_failure_ = std::move(failure);
  return e;
}

// Writes only the kind's text, with no line break and no kind name.
void PacmapError::message(std::ostream& sink) const {
  switch (kind_) {
    case Kind::kTooFewSamples:
      sink << "Sample size must be larger than one";
      break;
    case Kind::kNeighborPairShape:
      sink << "Invalid shape for nearest neighbor pairs. Expected ";
      write_shape(sink, expected_shape_.data(), expected_shape_.size());
      sink << ", got ";
      write_shape(sink, actual_shape_.data(), actual_shape_.size());
      break;
    case Kind::kEmptyMeanAxis:
      sink << "Failed to calculate mean axis: the array is empty";
      break;
    case Kind::kNormalParameters:
      sink << (normal_parameter_ == NormalParameter::kMean ? "mean < 0 or NaN in log-normal distribution"
                                                           : "variation parameter is non-finite in (log)normal distribution");
      break;
    case Kind::kNoNearestNeighbors:
      sink << "The number of nearest neighbors can't be less than 1";
      break;
    case Kind::kNoFarPoints:
      sink << "The number of far points can't be less than 1";
      break;
    case Kind::kEmptyMinMax:
      sink << "Failed to compute min or max of X: the array is empty";
      break;
    case Kind::kZeroRange:
      sink << "The range of X is zero (max - min = 0), cannot normalize";
      break;
    case Kind::kPcaFailure:
      sink << pca_message_;
      break;
    case Kind::kIndexFailure:
      // Relies on index_failure_ being present, which index_failure() sets for this kind.
      sink << index_failure_->text();
      break;
    case Kind::kPcaNotInitialized:
      sink << "Unable to perform PCA; transform not initialized";
      break;
  }
}

// Uses the stream overload, so both overloads give the same text.
std::string PacmapError::message() const {
  std::ostringstream sink;
  message(sink);
  return sink.str();
}

}  // namespace faskel::layout
