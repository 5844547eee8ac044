// The class objects of the module, each built once per process (new references).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace faskel::py {

PyObject* selection_type();

}  // namespace faskel::py
