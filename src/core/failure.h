// Violated preconditions of the engine.
//
// A failed precondition ends the whole call: the engine throws `Failure` with its message and the
// Python door turns it into the module's internal-failure exception. Nothing that the call changed
// before the failure is rolled back. Expected, recoverable errors are values instead: a fallible
// step returns std::expected of its result and its error (for example `DimensionMismatch` of the
// balancing strategy, `PacmapError` of the 2D layout), checked where it is made and at the door.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace faskel {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// The fixed failure texts shared by several operations.
[[noreturn]] inline void fail_index_out_of_bounds(std::size_t len, std::size_t index) {
  throw Failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                std::to_string(index));
}

// An index at or beyond the length of a vector or a matrix dimension, caught by an assertion.
[[noreturn]] inline void fail_index_assertion() { throw Failure("assertion failed: index < dim"); }

// A matrix of rows × cols multiplied with a vector of `len` values, len != cols.
[[noreturn]] inline void fail_incompatible_for_matvec(std::size_t rows, std::size_t cols, std::size_t len) {
  throw Failure("inputs " + std::to_string(rows) + " × " + std::to_string(cols) + " and " + std::to_string(len) +
                " × 1 are not compatible for matrix multiplication");
}

// An operation that produced an error result where none was expected; `what` describes it.
[[noreturn]] inline void fail_unexpected_error(const std::string& what) {
  throw Failure("unexpected error result: " + what);
}

[[noreturn]] inline void fail_missing_value() {
  throw Failure("missing value: a value was required but none was present");
}

[[noreturn]] inline void fail_selected_sample_out_of_range(std::uint64_t index, std::size_t n) {
  throw Failure("The index of the selected_sample (" + std::to_string(index) +
                ") is bigger than the number of samples (" + std::to_string(n) + ")");
}

[[noreturn]] inline void fail_candidate_index_out_of_range(std::uint64_t index, std::size_t n) {
  throw Failure("The index of the candidate_index (" + std::to_string(index) +
                ") is bigger than the number of samples (" + std::to_string(n) + ")");
}

}  // namespace faskel
