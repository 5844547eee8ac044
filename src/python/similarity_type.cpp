// The Python `Similarity` class: key rows kept as given, scored against query rows on request.
#include <utility>

#include "python/binding.h"
#include "python/classes.h"
#include "selection/similarity.h"

namespace faskel::py {

using selection::Similarity;
namespace {

using SimilarityObject = Instance<Similarity>;

// ---- methods ------------------------------------------------------------------------------------

constexpr const char* kCalculateParams[] = {"query_embeddings"};
// Names the one parameter, so match_arguments can place it in arg[0] whether it comes by position
// or keyword.
constexpr Signature kCalculate{"Similarity.calculate_similarity()", kCalculateParams, 1, 1};

PyObject* Similarity_calculate_similarity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[1];
    match_arguments(kCalculate, args, kwargs, arg);
    auto* obj = SimilarityObject::of(self);
    // Holds the object's shared access until the call returns, covering the conversion and the
    // scoring.
    SharedAccess access(obj->access);
    RowList queries = to_embedding_rows(arg[0], "query_embeddings");
    // An empty query list is turned away with ValueError here and never reaches the engine.
    if (queries.size() == 0) raise_error(PyExc_ValueError, "Empty list of query_embeddings is not supported");
    // The converted rows are moved into the engine, and the scores it returns are built into a
    // Python list.
    return to_list(obj->payload.calculate_similarity(std::move(queries)));
  });
}

// ---- type ---------------------------------------------------------------------------------------

constexpr const char* kNewParams[] = {"key_embeddings"};
constexpr Signature kNew{"Similarity.__new__()", kNewParams, 1, 1};

PyObject* Similarity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[1];
    match_arguments(kNew, args, kwargs, arg);
    RowList keys = to_embedding_rows(arg[0], "key_embeddings");
    // The same rule for keys: an object is never created without key rows.
    if (keys.size() == 0) raise_error(PyExc_ValueError, "Empty list of key_embeddings is not supported");
    // The Similarity is built from the moved key rows and handed to create, which makes the
    // instance of the requested type.
    return SimilarityObject::create(type, Similarity(std::move(keys)));
  });
}

// The table ends with an all-null entry, the sentinel CPython uses to find its end.
PyMethodDef Similarity_methods[] = {
    {"calculate_similarity", with_keywords(Similarity_calculate_similarity), METH_VARARGS | METH_KEYWORDS,
     "calculate_similarity($self, query_embeddings)\n--\n\n"
     "Calculates a similarity score for each key embedding based on its nearest neighbor in the\n"
     "query embeddings.\n\n# Arguments\n* `query_embeddings` - A vector of query embeddings.\n\n"
     "# Returns\nA list of f32 similarity scores, with one score per key embedding."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kSimilarityDoc =
    "Similarity(key_embeddings)\n--\n\nPython wrapper for the Similarity class.\n\n"
    "This provides a Python interface to the C++ implementation"
    " of the similarity calculation.";

}  // namespace

// Builds the Python type from the name, docstring, constructor and method table above.
PyObject* similarity_type() {
  return class_type<Similarity>("builtins.Similarity", "Similarity", kSimilarityDoc,
                                Similarity_new, Similarity_methods);
}

}  // namespace faskel::py
