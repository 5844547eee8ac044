// The Python `Selection` class: accumulates strategies, then selects greedily.
//
// Every method matches its arguments, takes exclusive access, converts the arguments in declared
// order, checks them, and calls the engine. A failing add appends nothing.
#include <utility>

#include "python/binding.h"
#include "python/classes.h"
#include "selection/selection.h"

namespace faskel::py {

using selection::Selection;
namespace {

using SelectionObject = Instance<Selection>;

// ---- methods ------------------------------------------------------------------------------------

constexpr const char* kRunSelectionParams[] = {"preselected_indices", "n_total_samples",
                                               "n_samples_to_select"};
// Three parameters, all required. The names array fixes both the positional order and the accepted
// keywords, so arg[0], arg[1] and arg[2] below follow kRunSelectionParams. For example,
// run_selection([4], 10, n_samples_to_select=3) fills arg[0] with the list [4] and arg[1] with 10
// by position, and arg[2] with 3 by keyword.
constexpr Signature kRunSelection{"Selection.run_selection()", kRunSelectionParams, 3, 3};

// Arguments are matched before access is taken, so a call with wrong arguments raises its
// TypeError without touching the flag. The exclusive access is then held through the conversions,
// since converting a Python object can run Python code that calls back into this same object. The
// engine's vector of chosen indices comes back as a new Python list of ints.
PyObject* Selection_run_selection(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // One slot per parameter. Every parameter here is required, so a successful match leaves no
    // slot null.
    PyObject* arg[3];
    match_arguments(kRunSelection, args, kwargs, arg);
    auto* obj = SelectionObject::of(self);
    ExclusiveAccess access(obj->access);
    // Converted in declared order, so when several arguments are bad the error, noted with its
    // parameter name, concerns the earliest one.
    const auto preselected = to_index_vector(arg[0], "preselected_indices");
    const auto n_total = to_index(arg[1], "n_total_samples");
    const auto n_select = to_index(arg[2], "n_samples_to_select");
    return to_list(obj->payload.run_selection(preselected, n_total, n_select));
  });
}

constexpr const char* kWeightingParams[] = {"weights", "strength"};
// Both parameters are required; arg[0] is the weight list and arg[1] the strength.
constexpr Signature kAddWeighting{"Selection.add_weighting_strategy()", kWeightingParams, 2, 2};

PyObject* Selection_add_weighting_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[2];
    match_arguments(kAddWeighting, args, kwargs, arg);
    auto* obj = SelectionObject::of(self);
    ExclusiveAccess access(obj->access);
    auto weights = to_float_vector(arg[0], "weights");
    const float strength = to_float(arg[1], "strength");
    // The converted weights are moved into the engine rather than kept in this wrapper. The call
    // returns None on success.
    obj->payload.add_weighting_strategy(std::move(weights), strength);
    Py_RETURN_NONE;
  });
}

constexpr const char* kDiversifyingParams[] = {"embeddings", "strength",
                                               "stopping_condition_minimum_distance"};
// Three parameters, two required. Only stopping_condition_minimum_distance may be left out; then
// arg[2] stays null, and to_optional_float treats null and None alike as an absent stopping
// condition.
constexpr Signature kAddDiversifying{"Selection.add_diversifying_strategy()", kDiversifyingParams, 3, 2};

PyObject* Selection_add_diversifying_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[3];
    match_arguments(kAddDiversifying, args, kwargs, arg);
    auto* obj = SelectionObject::of(self);
    ExclusiveAccess access(obj->access);
    // A NaN, an infinity or a value beyond the float range is rejected here with its row and
    // column. Rows of unequal length pass this method unchecked.
    RowList embeddings = to_embedding_rows(arg[0], "embeddings");
    const float strength = to_float(arg[1], "strength");
    const auto minimum_distance = to_optional_float(arg[2], "stopping_condition_minimum_distance");
    obj->payload.add_diversifying_strategy(std::move(embeddings), strength, minimum_distance);
    Py_RETURN_NONE;
  });
}

constexpr const char* kBalancingParams[] = {"class_distributions", "target", "strength"};
// All three parameters are required, in the order class_distributions, target, strength.
constexpr Signature kAddBalancing{"Selection.add_balancing_strategy()", kBalancingParams, 3, 3};

// All three conversions finish before any shape check. A bad target or strength is therefore
// reported even when class_distributions is also malformed.
PyObject* Selection_add_balancing_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[3];
    match_arguments(kAddBalancing, args, kwargs, arg);
    auto* obj = SelectionObject::of(self);
    ExclusiveAccess access(obj->access);
    RowList class_distributions = to_rows(arg[0], "class_distributions");
    const auto target = to_float_vector(arg[1], "target");
    const float strength = to_float(arg[2], "strength");
    // The first row gives the class count; it is read before anything checks that it exists.
    if (class_distributions.size() == 0) fail_index_out_of_bounds(0, 0);
    // first_uneven_row() equals size() only when every row has the first row's length. For
    // example, [[0.5, 0.5], [1.0]] gives 1 against a size of 2 and raises this ValueError.
    if (class_distributions.first_uneven_row() != class_distributions.size()) {
      raise_error(PyExc_ValueError, "`class_distributions` is not a 2D matrix, uneven length of rows");
    }
    // The checked rows become a Matrix handed to the engine. target is passed as the converted
    // vector and is not moved.
    obj->payload.add_balancing_strategy(Matrix::from_rows(std::move(class_distributions)),
                                        target, strength);
    Py_RETURN_NONE;
  });
}

// ---- subpart strategies ---------------------------------------------------------------------------

constexpr const char* kSubpartDiversifyingParams[] = {"embeddings", "sample_to_subpart_indices", "strength",
                                                      "stopping_condition_minimum_distance"};
// Four parameters, three required; only the minimum-distance stopping condition is optional.
constexpr Signature kAddSubpartDiversifying{"Selection.add_subpart_diversifying_strategy()",
                                            kSubpartDiversifyingParams, 4, 3};

PyObject* Selection_add_subpart_diversifying_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[4];
    match_arguments(kAddSubpartDiversifying, args, kwargs, arg);
    auto* obj = SelectionObject::of(self);
    ExclusiveAccess access(obj->access);
    RowList embeddings = to_embedding_rows(arg[0], "embeddings");
    // Each sample's list of object indices may have its own length, so one sample can own no
    // objects and another several.
    IndexRows mapping = to_index_rows(arg[1], "sample_to_subpart_indices");
    const float strength = to_float(arg[2], "strength");
    const auto minimum_distance = to_optional_float(arg[3], "stopping_condition_minimum_distance");
    // No check of its own: uneven rows fail in the engine, object indices only when reached.
    obj->payload.add_subpart_diversifying_strategy(std::move(embeddings), std::move(mapping), strength,
                                                   minimum_distance);
    Py_RETURN_NONE;
  });
}

constexpr const char* kSubpartSimilarityParams[] = {"key_embeddings", "query_embeddings",
                                                    "sample_to_subpart_indices", "strength"};
// Four parameters, all required; there is no stopping condition for this strategy.
constexpr Signature kAddSubpartSimilarity{"Selection.add_subpart_similarity_strategy()",
                                          kSubpartSimilarityParams, 4, 4};

PyObject* Selection_add_subpart_similarity_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[4];
    match_arguments(kAddSubpartSimilarity, args, kwargs, arg);
    auto* obj = SelectionObject::of(self);
    ExclusiveAccess access(obj->access);
    RowList keys = to_embedding_rows(arg[0], "key_embeddings");
    RowList queries = to_embedding_rows(arg[1], "query_embeddings");
    IndexRows mapping = to_index_rows(arg[2], "sample_to_subpart_indices");
    const float strength = to_float(arg[3], "strength");
    // Emptiness is checked only after every argument has converted, and keys before queries. For
    // example, keys=[] with queries=[] reports the key_embeddings message.
    if (keys.size() == 0) raise_error(PyExc_ValueError, "Empty list of key_embeddings is not supported");
    if (queries.size() == 0) raise_error(PyExc_ValueError, "Empty list of query_embeddings is not supported");
    // The key rows, query rows and mapping are moved into the engine. Row lengths and object
    // indices are not checked in this method.
    obj->payload.add_subpart_similarity_strategy(std::move(keys), std::move(queries), std::move(mapping),
                                                 strength);
    Py_RETURN_NONE;
  });
}

constexpr const char* kSubpartTypicalityParams[] = {"embeddings", "sample_to_subpart_indices", "strength",
                                                    "num_nearest_neighbors",
                                                    "stopping_condition_minimum_typicality"};
// Five parameters, four required. Only stopping_condition_minimum_typicality may be omitted, and
// then it is treated as absent.
constexpr Signature kAddSubpartTypicality{"Selection.add_subpart_typicality_strategy()",
                                          kSubpartTypicalityParams, 5, 4};

PyObject* Selection_add_subpart_typicality_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* arg[5];
    match_arguments(kAddSubpartTypicality, args, kwargs, arg);
    auto* obj = SelectionObject::of(self);
    ExclusiveAccess access(obj->access);
    RowList embeddings = to_embedding_rows(arg[0], "embeddings");
    IndexRows mapping = to_index_rows(arg[1], "sample_to_subpart_indices");
    const float strength = to_float(arg[2], "strength");
    const auto k = to_index(arg[3], "num_nearest_neighbors");
    const auto minimum_typicality = to_optional_float(arg[4], "stopping_condition_minimum_typicality");
    // n counts object-level embeddings, not samples; the checks below all measure against it.
    const std::size_t n = embeddings.size();
    // Fewer than two embeddings is rejected before k is looked at, so the count message wins when
    // both are bad.
    if (n < 2) raise_error(PyExc_ValueError, "At least two embeddings are required");
    if (k == 0) raise_error(PyExc_ValueError, "num_nearest_neighbors must be positive");
    // Equal row lengths are required here, unlike the diversifying strategy, which leaves that
    // check to the engine.
    if (embeddings.first_uneven_row() != n) raise_error(PyExc_ValueError, "Embeddings must have equal dimensions");
    // Every object index of every sample must address an embedding. With n = 3, a mapping [[0, 1],
    // [2, 3]] reaches 3 ≥ 3 and raises ValueError before the engine is called.
    for (std::uint64_t g : mapping.values) {
      if (g >= n) raise_error(PyExc_ValueError, "Object index is out of bounds");
    }
    obj->payload.add_subpart_typicality_strategy(std::move(embeddings), std::move(mapping), strength, k,
                                                 minimum_typicality);
    Py_RETURN_NONE;
  });
}

// ---- type ---------------------------------------------------------------------------------------

constexpr Signature kNew{"Selection.__new__()", nullptr, 0, 0};

// kNew has no parameters and passes a null output array, since there is nothing to fill; any
// positional or keyword argument raises TypeError. A default Selection is then moved into the new
// instance. No access flag is taken because no other code can reach the object yet.
PyObject* Selection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    match_arguments(kNew, args, kwargs, nullptr);
    return SelectionObject::create(type, Selection{});
  });
}

// Each entry pairs a keyword-taking wrapper with METH_VARARGS | METH_KEYWORDS. Each docstring
// starts with a "name($self, …)\n--\n\n" line that CPython exposes as the method's text signature,
// and the "=None" defaults there match the parameters that match_arguments lets be omitted. The
// all-null entry ends the table.
PyMethodDef Selection_methods[] = {
    {"add_weighting_strategy", with_keywords(Selection_add_weighting_strategy), METH_VARARGS | METH_KEYWORDS,
     "add_weighting_strategy($self, weights, strength)\n--\n\nAdd a weighting strategy to the selection.\n\n"
     "# Arguments\n* `weights` - List of base weights for each sample\n"
     "* `strength` - Strength multiplier for this strategy"},
    {"add_diversifying_strategy", with_keywords(Selection_add_diversifying_strategy),
     METH_VARARGS | METH_KEYWORDS,
     "add_diversifying_strategy($self, embeddings, strength, stopping_condition_minimum_distance=None)\n--\n\n"
     "Add a diversifying strategy to the selection.\n\n# Arguments\n"
     "* `embeddings` - Vector of embeddings for all samples\n"
     "* `strength` - Strength multiplier for this strategy\n"
     "* `stopping_condition_minimum_distance` - When a sample would be closer than this to\n"
     "  already selected samples, selection stops. `None` disables the stopping condition."},
    {"add_balancing_strategy", with_keywords(Selection_add_balancing_strategy), METH_VARARGS | METH_KEYWORDS,
     "add_balancing_strategy($self, class_distributions, target, strength)\n--\n\n"
     "Add a balancing strategy to the selection.\n\n# Arguments\n"
     "* `class_distributions` - For each sample, a list of probabilities of it belonging to a class\n"
     "* `target` - Target distribution for the classes\n"
     "* `strength` - Strength multiplier for this strategy"},
    {"add_subpart_diversifying_strategy", with_keywords(Selection_add_subpart_diversifying_strategy),
     METH_VARARGS | METH_KEYWORDS,
     "add_subpart_diversifying_strategy($self, embeddings, sample_to_subpart_indices, strength, "
     "stopping_condition_minimum_distance=None)\n--\n\n"
     "Add a subpart diversifying strategy (object-level embeddings, sample-level selection).\n\n"
     "When ranking candidate samples, each sample's score is the *mean* diversity/distance of its\n"
     "objects, evaluating overall sample diversity. When a sample is selected (or preselected),\n"
     "all of its objects are informed into the underlying diversifying strategy, updating\n"
     "minimum distances to all objects contained in the selected sample.\n\n"
     "# Arguments\n* `embeddings` - Object-level embeddings\n"
     "* `sample_to_subpart_indices` - For each sample, indices of its objects\n"
     "* `strength` - Strength multiplier for this strategy\n"
     "* `stopping_condition_minimum_distance` - Optional minimum distance stopping condition"},
    {"add_subpart_similarity_strategy", with_keywords(Selection_add_subpart_similarity_strategy),
     METH_VARARGS | METH_KEYWORDS,
     "add_subpart_similarity_strategy($self, key_embeddings, query_embeddings, sample_to_subpart_indices, "
     "strength)\n--\n\n"
     "Add a subpart similarity strategy (object-level embeddings, sample-level selection).\n\n"
     "When ranking candidate samples, each sample's score is the *maximum* similarity among its\n"
     "objects (favoring samples with at least one strong match without penalizing other objects).\n"
     "When a sample is selected (or preselected), all of its objects are informed into the\n"
     "underlying similarity strategy, accumulating their similarities into the selected state\n"
     "(this matches the earlier implementation and keeps the joint dynamics of several strategies working together).\n\n"
     "# Arguments\n* `key_embeddings` - Object-level candidate embeddings\n"
     "* `query_embeddings` - Embeddings to compare the candidate objects against\n"
     "* `sample_to_subpart_indices` - For each sample, indices of its objects\n"
     "* `strength` - Strength multiplier for this strategy"},
    {"add_subpart_typicality_strategy", with_keywords(Selection_add_subpart_typicality_strategy),
     METH_VARARGS | METH_KEYWORDS,
     "add_subpart_typicality_strategy($self, embeddings, sample_to_subpart_indices, strength, "
     "num_nearest_neighbors, stopping_condition_minimum_typicality=None)\n--\n\n"
     "Select samples by mean object typicality. All objects of selected or preselected samples\n"
     "contribute to accumulated scores. Empty samples score zero and do not trigger stopping.\n"
     "`num_nearest_neighbors` excludes self, must be positive, and is capped at N - 1.\n"
     "Requires at least two equally sized embeddings and valid object indices in the mapping.\n"
     "`strength` multiplies the log potential when combining strategies. Selection stops if the\n"
     "chosen sample's mean typicality is below `stopping_condition_minimum_typicality`."},
    {"run_selection", with_keywords(Selection_run_selection), METH_VARARGS | METH_KEYWORDS,
     "run_selection($self, preselected_indices, n_total_samples, n_samples_to_select)\n--\n\n"
     "Run the selection algorithm.\n\n# Arguments\n"
     "* `preselected_indices` - List of already selected sample indices\n"
     "* `n_total_samples` - Total number of samples available\n"
     "* `n_samples_to_select` - Total number of samples to return, including preselected samples\n\n"
     "# Returns\nA list of selected sample indices"},
    {nullptr, nullptr, 0, nullptr},
};

// The "Selection()" signature line agrees with __new__, which accepts no arguments.
constexpr const char* kSelectionDoc =
    "Selection()\n--\n\nPython wrapper for the Selection class.\n\n"
    "This provides a Python interface to the C++ implementation\n"
    "of the sample selection algorithms.";

}  // namespace

// The module's exec step calls this once per import to add the class. class_type builds the class
// object on the first request in an interpreter and returns the same one after that, as a new
// reference the caller owns. "builtins.Selection" must stay a literal because the type keeps
// pointing at it.
PyObject* selection_type() {
  return class_type<Selection>("builtins.Selection", "Selection", kSelectionDoc, Selection_new, Selection_methods);
}

}  // namespace faskel::py
