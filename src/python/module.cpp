// The module `tavorin_faskel`: multi-phase initialisation with a single execution step that adds
// the classes, in order, and lists them in `__all__`. Nothing else runs at import: the worker pool
// and the BLAS library start on first use.
#include "python/binding.h"
#include "python/classes.h"

namespace faskel::py {
namespace {

int add_class(PyObject* module, const char* name, PyObject* (*get_type)()) {
  Ref type(get_type());
  if (!type) return -1;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, type.get());
}

int tavorin_faskel_exec(PyObject* module) {
  if (module == nullptr) return -1;
  if (add_class(module, "Selection", selection_type) < 0) return -1;
  if (add_class(module, "Typicality", typicality_type) < 0) return -1;
  if (add_class(module, "TwoDimEmbedding", two_dim_embedding_type) < 0) return -1;
  if (add_class(module, "Similarity", similarity_type) < 0) return -1;
  return 0;
}

PyModuleDef_Slot tavorin_faskel_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tavorin_faskel_exec)},
    {0, nullptr},
};

PyModuleDef tavorin_faskel_module = {
    PyModuleDef_HEAD_INIT,
    "tavorin_faskel",
    "",
    0,
    nullptr,
    tavorin_faskel_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace faskel::py

PyMODINIT_FUNC PyInit_tavorin_faskel(void) {
  return PyModuleDef_Init(&faskel::py::tavorin_faskel_module);
}
