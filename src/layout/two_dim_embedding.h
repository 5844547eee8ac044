// The engine record behind the Python TwoDimEmbedding class: one embedding matrix and the fixed
// PaCMAP configuration that the module always uses.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "core/matrix.h"
#include "layout/pacmap.h"

namespace faskel::layout {

// The failure of a 2D embedding calculation: the PaCMAP error it carries.
class TwoDimEmbeddingError {
 public:
  explicit TwoDimEmbeddingError(PacmapError error) : error_(std::move(error)) {}
  // "PaCMap error: " followed by the PaCMAP error's text.
  void message(std::ostream& sink) const;
  std::string message() const;

 private:
  PacmapError error_;
};

class TwoDimEmbedding {
 public:
  explicit TwoDimEmbedding(EmbeddingMatrix embeddings) : embeddings_(std::move(embeddings)) {}

  // n rows, d = the first row's length (0 without rows). A longer row contributes its first d
  // values; a shorter one is the internal failure for an index out of bounds, reporting that
  // row's length as both the length and the index.
  static TwoDimEmbedding from_rows(RowList&& rows);

  const EmbeddingMatrix& embeddings() const { return embeddings_; }

  // The configuration of every call for n rows.
  static EmbeddingConfig config_for(std::size_t n);

  // The n × 2 layout, or the error.
  [[nodiscard]] std::expected<EmbeddingMatrix, TwoDimEmbeddingError> calculate_2d_embedding() const;

 private:
  EmbeddingMatrix embeddings_;
};

}  // namespace faskel::layout
