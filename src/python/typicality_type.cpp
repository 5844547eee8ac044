// The Python `Typicality` class: a distance calculator over its rows, scoring every row by its
// nearest neighbours among them on request.
#include <utility>

#include "python/binding.h"
#include "python/classes.h"
#include "selection/typicality.h"

namespace faskel::py {

using selection::Typicality;
namespace {

using TypicalityObject = Instance<Typicality>;

// ---- methods ------------------------------------------------------------------------------------

constexpr const char* kCalculateParams[] = {"num_nearest_neighbors"};
constexpr Signature kCalculate{"Typicality.calculate_typicality()", kCalculateParams, 1, 1};

PyObject* Typicality_calculate_typicality(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[1];
    match_arguments(kCalculate, args, kwargs, arg);
    auto* obj = TypicalityObject::of(self);
    SharedAccess access(obj->access);
    // No check of its own: K = 0 is the engine's assertion, a K above n − 1 is capped there.
    const auto k = to_index(arg[0], "num_nearest_neighbors");
    return to_list(obj->payload.calculate_typicality(k));
  });
}

// ---- type ---------------------------------------------------------------------------------------

constexpr const char* kNewParams[] = {"embeddings"};
constexpr Signature kNew{"Typicality.__new__()", kNewParams, 1, 1};

PyObject* Typicality_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[1];
    match_arguments(kNew, args, kwargs, arg);
    RowList rows = to_embedding_rows(arg[0], "embeddings");
    // Fewer than two rows and uneven rows are the engine's failures; there is no ValueError here.
    return TypicalityObject::create(type, Typicality(std::move(rows)));
  });
}

PyMethodDef Typicality_methods[] = {
    {"calculate_typicality", with_keywords(Typicality_calculate_typicality), METH_VARARGS | METH_KEYWORDS,
     "calculate_typicality($self, num_nearest_neighbors)\n--\n\nCalculate typicality for each embedding.\n\n"
     "# Arguments\n* `num_nearest_neighbors` - The number of nearest neighbors (K) to consider for typicality\n"
     "  calculation.\n\n# Returns\nA list of typicality scores, one for each embedding."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kTypicalityDoc =
    "Typicality(embeddings)\n--\n\nPython wrapper for the Typicality class.\n\n"
    "This provides a Python interface to the C++ implementation\n"
    "of the typicality calculation.";

}  // namespace

PyObject* typicality_type() {
  return class_type<Typicality>("builtins.Typicality", "Typicality", kTypicalityDoc,
                                Typicality_new, Typicality_methods);
}

}  // namespace faskel::py
