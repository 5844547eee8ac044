#include "layout/two_dim_embedding.h"

#include <sstream>

#include "core/failure.h"

namespace faskel::layout {

void TwoDimEmbeddingError::message(std::ostream& sink) const {
  sink << "PaCMap error: ";
  error_.message(sink);
}

std::string TwoDimEmbeddingError::message() const {
  std::ostringstream sink;
  message(sink);
  return sink.str();
}

TwoDimEmbedding TwoDimEmbedding::from_rows(RowList&& rows) {
  const std::size_t n = rows.size();
  const std::size_t d = n == 0 ? 0 : rows.row_length(0);
  bool even = true;
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t len = rows.row_length(i);
    if (len < d) fail_index_out_of_bounds(len, len);
    even = even && len == d;
  }
  if (even) return TwoDimEmbedding(EmbeddingMatrix::from_rows(std::move(rows)));
  // Longer rows are cut to the first row's length.
  EmbeddingMatrix m(n, d);
  for (std::size_t i = 0; i < n; ++i) std::copy(rows.row(i), rows.row(i) + d, m.row(i));
  rows = RowList{};
  return TwoDimEmbedding(std::move(m));
}

EmbeddingConfig TwoDimEmbedding::config_for(std::size_t n) {
  EmbeddingConfig config;  // its defaults are the module's settings
  // Below 14 rows the default of 10 neighbours would ask for most of the points.
  if (n < 14) config.n_neighbors_override = n / 2;
  return config;
}

std::expected<EmbeddingMatrix, TwoDimEmbeddingError> TwoDimEmbedding::calculate_2d_embedding() const {
  auto result = fit_embedding(DataView::of(embeddings_), config_for(embeddings_.rows()));
  if (!result) return std::unexpected(TwoDimEmbeddingError(std::move(result.error())));
  return std::move(result->layout);
}

}  // namespace faskel::layout
