// The class objects of the module, each built once per interpreter (new references).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace faskel::py {

PyObject* selection_type();
PyObject* typicality_type();
PyObject* two_dim_embedding_type();
PyObject* similarity_type();

}  // namespace faskel::py
