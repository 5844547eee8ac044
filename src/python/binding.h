// Our binding layer over the limited API: argument matching, conversions, the per-object access
// flag, the internal-failure exception and the entry wrapper.
//
// Inside a method, every failure is a C++ exception: `PythonError` when a Python exception is
// already set, `faskel::Failure` for a violated engine precondition, `std::bad_alloc` when memory
// runs out. `guarded` turns each of them into the Python exception promised for it, so no C++
// exception ever reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/failure.h"
#include "core/matrix.h"
#include "core/pool.h"

namespace faskel::py {

// A Python exception is set; unwind to the entry wrapper.
struct PythonError {};

// Sets an exception of `type` with `message` and unwinds to the entry wrapper.
[[noreturn]] inline void raise_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

// Throws PythonError when `p` is null (a failed Python API call).
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw PythonError{};
  return p;
}

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.release()) {}
  Ref& operator=(Ref&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(PyObject* p = nullptr) {
    PyObject* old = p_;
    p_ = p;
    Py_XDECREF(old);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---- argument matching ------------------------------------------------------------------------

// The parameters of one constructor or method, all positional-or-keyword, required ones first.
struct Signature {
  const char* full_name;  // "Selection.run_selection()", "Selection.__new__()"
  const char* const* names;
  std::size_t n_params;
  std::size_t n_required;
};

// Matches positional arguments and keywords to the parameters: out[i] is the (borrowed) argument
// of parameter i, or null when it was left out. Raises TypeError with the texts of a Python call.
void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- conversions ------------------------------------------------------------------------------
// Each conversion reads the whole value; a failure keeps its exception type and text and gets the
// note "while processing '<name>'".

float to_float(PyObject* obj, const char* name);
std::uint64_t to_index(PyObject* obj, const char* name);
std::optional<float> to_optional_float(PyObject* obj, const char* name);  // null or None: absent
std::vector<float> to_float_vector(PyObject* obj, const char* name);
std::vector<std::uint64_t> to_index_vector(PyObject* obj, const char* name);
RowList to_rows(PyObject* obj, const char* name);  // rows may differ in length
// Rows of embeddings: as to_rows, and a value that is not finite as a float (a NaN, an infinity, a
// double beyond the float range) raises ValueError "embeddings must be finite: row r, column c is
// <value>".
RowList to_embedding_rows(PyObject* obj, const char* name);
IndexRows to_index_rows(PyObject* obj, const char* name);  // lists may differ in length

// ---- results ----------------------------------------------------------------------------------

// A new list of n items; make_item(i) returns item i as a new reference, or null with an exception set.
template <class MakeItem>
PyObject* list_of(std::size_t n, MakeItem&& make_item) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    // takes the item over even when it fails
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(make_item(i))) < 0) throw PythonError{};
  }
  return list.release();
}

PyObject* to_list(const std::vector<std::uint64_t>& values);
PyObject* to_list(const std::vector<float>& values);

// A METH_VARARGS | METH_KEYWORDS method as the PyCFunction that a method table holds.
template <class F>
PyCFunction with_keywords(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---- access -----------------------------------------------------------------------------------

// Free (0), shared by N readers (N), or exclusive (-1). Since the module never releases the
// interpreter lock, a refusal happens only when Python code run by a conversion calls back into
// the same object (or lets another thread do so).
class AccessFlag {
 public:
  bool try_exclusive() {
    long expected = 0;
    return state_.compare_exchange_strong(expected, -1);
  }
  void release_exclusive() { state_.store(0); }
  bool try_shared() {
    long s = state_.load();
    while (s >= 0) {
      if (state_.compare_exchange_weak(s, s + 1)) return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1); }

 private:
  std::atomic<long> state_{0};
};

// Held for a whole method call; released on every way out.
class ExclusiveAccess {
 public:
  explicit ExclusiveAccess(AccessFlag& flag);
  ~ExclusiveAccess() { flag_.release_exclusive(); }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

 private:
  AccessFlag& flag_;
};

class SharedAccess {
 public:
  explicit SharedAccess(AccessFlag& flag);
  ~SharedAccess() { flag_.release_shared(); }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  AccessFlag& flag_;
};

// ---- failures ---------------------------------------------------------------------------------

// Sets the internal-failure exception (derived from BaseException, so `except Exception` does not
// catch it) with `message`.
void set_internal_failure(const char* message) noexcept;

// The class object of `spec` in the calling interpreter, built there on its first request; later
// requests in the same interpreter return the same object (a new reference). Another interpreter
// gets a class object of its own. A failure is reported with an error that names the class.
PyObject* interpreter_type(PyType_Spec* spec, const char* class_name);

// Runs a method body, turning every C++ failure into its Python exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const PythonError&) {
  } catch (const Failure& e) {
    set_internal_failure(e.what());
  } catch (const ThreadStartFailure& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
  } catch (...) {
    set_internal_failure("unknown internal failure");
  }
  return nullptr;
}

// The instance layout shared by every class: the header, the access flag, then the payload.
template <class Payload>
struct Instance {
  PyObject_HEAD
  AccessFlag access;
  Payload payload;

  static Instance* of(PyObject* self) { return reinterpret_cast<Instance*>(self); }

  // Allocates an instance of `type` and moves `payload` in; nothing can fail after the allocation,
  // so an instance is never left half made.
  static_assert(std::is_nothrow_default_constructible_v<AccessFlag> &&
                std::is_nothrow_move_constructible_v<Payload>);
  static PyObject* create(PyTypeObject* type, Payload&& payload) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = check(alloc(type, 0));
    Instance* inst = of(self);
    new (&inst->access) AccessFlag();
    new (&inst->payload) Payload(std::move(payload));
    return self;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Instance* inst = of(self);
    inst->payload.~Payload();
    inst->access.~AccessFlag();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
  }
};

// The class object whose instances are Instance<Payload>, built once per interpreter from its
// qualified name ("builtins.<class name>", a literal, since the type keeps pointing at it), its
// docstring, constructor and method table; a new reference, as from interpreter_type.
template <class Payload>
PyObject* class_type(const char* qualified_name, const char* class_name, const char* doc, newfunc new_instance,
                     PyMethodDef* methods) {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(new_instance)},
      {Py_tp_dealloc, reinterpret_cast<void*>(Instance<Payload>::dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {qualified_name, static_cast<int>(sizeof(Instance<Payload>)), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  return interpreter_type(&spec, class_name);
}

}  // namespace faskel::py
