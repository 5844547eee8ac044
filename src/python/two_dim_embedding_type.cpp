// The Python `TwoDimEmbedding` class: keeps an embedding matrix and lays it out in 2D with PaCMAP.
//
// The constructor converts the rows once; calculate_2d_embedding takes shared access, runs the
// layout with the module's fixed configuration and returns one (x, y) tuple per row.
#include <string>
#include <utility>

#include "python/binding.h"
#include "python/classes.h"
#include "layout/two_dim_embedding.h"
#include "layout/vector_index.h"

namespace faskel::py {

using layout::TwoDimEmbedding;
namespace {

using TwoDimEmbeddingObject = Instance<TwoDimEmbedding>;

// ---- methods ------------------------------------------------------------------------------------

PyObject* layout_to_list(const EmbeddingMatrix& layout) {
  return list_of(layout.rows(), [&](std::size_t i) {
    Ref x(check(PyFloat_FromDouble(static_cast<double>(layout(i, 0)))));
    Ref y(check(PyFloat_FromDouble(static_cast<double>(layout(i, 1)))));
    return PyTuple_Pack(2, x.get(), y.get());
  });
}

PyObject* TwoDimEmbedding_calculate_2d_embedding(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    auto* obj = TwoDimEmbeddingObject::of(self);
    SharedAccess access(obj->access);
    const auto result = obj->payload.calculate_2d_embedding();
    if (!result) {
      const std::string text = "Error during 2D embedding calculation: " + result.error().message();
      raise_error(PyExc_RuntimeError, text.c_str());
    }
    return layout_to_list(*result);
  });
}

// ---- type ---------------------------------------------------------------------------------------

constexpr const char* kNewParams[] = {"embeddings"};
constexpr Signature kNew{"TwoDimEmbedding.__new__()", kNewParams, 1, 1};

PyObject* TwoDimEmbedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[1];
    match_arguments(kNew, args, kwargs, arg);
    TwoDimEmbedding record = TwoDimEmbedding::from_rows(to_embedding_rows(arg[0], "embeddings"));
    return TwoDimEmbeddingObject::create(type, std::move(record));
  });
}

PyMethodDef TwoDimEmbedding_methods[] = {
    {"calculate_2d_embedding", TwoDimEmbedding_calculate_2d_embedding, METH_NOARGS,
     "calculate_2d_embedding($self)\n--\n\nCalculate the 2D embedding for the embeddings.\n\n# Returns\n"
     "A list of 2D embeddings, one for each input embedding. Each 2D embedding is given as (x, y)\n"
     "coordinates."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kTwoDimEmbeddingDoc =
    "TwoDimEmbedding(embeddings)\n--\n\n"
    "Python wrapper for the TwoDimEmbedding class.\n\n"
    "This provides a Python interface to the C++ implementation\n"
    "of the 2D embedding calculation.";

}  // namespace

PyObject* two_dim_embedding_type() {
  return class_type<TwoDimEmbedding>("builtins.TwoDimEmbedding", "TwoDimEmbedding", kTwoDimEmbeddingDoc,
                                     TwoDimEmbedding_new, TwoDimEmbedding_methods);
}

}  // namespace faskel::py

#ifdef FASKEL_FAULT_INJECTION
// For the tests of the layout's failure paths only (development and test builds), reached through
// ctypes, never from Python code of the module: plants a fault in the neighbour index (operation 0
// for the adds, 1 for the searches; any other value clears it), as faskel::layout::plant_index_fault
// describes.
extern "C" Py_EXPORTED_SYMBOL void tavorin_faskel_plant_index_fault(int operation, int out_of_memory,
                                                                    unsigned long long after) noexcept {
  using faskel::layout::IndexOperation;
  if (operation != 0 && operation != 1) {
    faskel::layout::clear_index_fault();
    return;
  }
  faskel::layout::plant_index_fault(operation == 0 ? IndexOperation::kAdd : IndexOperation::kSearch,
                                    out_of_memory != 0, after);
}
#endif
