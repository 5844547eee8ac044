#include "python/binding.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/growth.h"
#include "core/target_clones.h"

namespace faskel::py {
namespace {

// ---- the objects of one interpreter -------------------------------------------------------------
// The module keeps a few Python objects: its class objects, the internal-failure class and the
// classes of the buffer exporters that it trusts. A Python object belongs to the interpreter that
// made it, and a process may run several (an embedding application's sub-interpreters), so every
// interpreter gets objects of its own, made there on first use and kept in a record in that
// interpreter's state dictionary: a re-import in the same interpreter finds the same objects, and
// they are released when the interpreter ends.

struct InterpreterObjects {
  PyObject* classes = nullptr;  // dict: spec name -> class object
  PyObject* internal_failure = nullptr;
  PyTypeObject* ndarray = nullptr;
  PyTypeObject* array = nullptr;

  ~InterpreterObjects() {
    Py_XDECREF(classes);
    Py_XDECREF(internal_failure);
    Py_XDECREF(reinterpret_cast<PyObject*>(ndarray));
    Py_XDECREF(reinterpret_cast<PyObject*>(array));
  }
};

constexpr const char* kObjectsKey = "tavorin_faskel.interpreter_objects";

// The interpreter that asked last and its record, so that the buffer fast path pays one comparison
// per object. Only interpreters that share the main interpreter's lock can run this module (an
// interpreter with a lock of its own refuses a module that does not declare support for one), so
// that lock guards these two. A record clears them when it is released, so an interpreter made
// later at the same address never sees a record that is not its own.
PyInterpreterState* last_interpreter = nullptr;
InterpreterObjects* last_objects = nullptr;

void release_objects(PyObject* capsule) {
  auto* objects = static_cast<InterpreterObjects*>(PyCapsule_GetPointer(capsule, kObjectsKey));
  if (objects == last_objects) {
    last_interpreter = nullptr;
    last_objects = nullptr;
  }
  delete objects;
}

// This interpreter's record, made on first use; null with an exception set when it cannot be.
InterpreterObjects* interpreter_objects() noexcept {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (interpreter == last_interpreter) return last_objects;
  PyObject* state = PyInterpreterState_GetDict(interpreter);  // borrowed
  if (state == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter offers no state dictionary to keep the module's objects in");
    return nullptr;
  }
  Ref key(PyUnicode_FromString(kObjectsKey));
  if (!key) return nullptr;
  PyObject* capsule = PyDict_GetItemWithError(state, key.get());  // borrowed
  if (capsule == nullptr) {
    if (PyErr_Occurred()) return nullptr;
    auto* made = new (std::nothrow) InterpreterObjects;
    if (made == nullptr) {
      PyErr_NoMemory();
      return nullptr;
    }
    made->classes = PyDict_New();
    Ref owner(made->classes ? PyCapsule_New(made, kObjectsKey, release_objects) : nullptr);
    if (!owner) {
      delete made;
      return nullptr;
    }
    if (PyDict_SetItem(state, key.get(), owner.get()) < 0) return nullptr;  // the capsule frees it
    capsule = owner.get();  // the state dictionary holds it now
  }
  auto* objects = static_cast<InterpreterObjects*>(PyCapsule_GetPointer(capsule, kObjectsKey));
  if (objects == nullptr) return nullptr;  // another capsule under our key
  last_interpreter = interpreter;
  last_objects = objects;
  return objects;
}

InterpreterObjects& this_interpreter() {
  InterpreterObjects* objects = interpreter_objects();
  if (objects == nullptr) throw PythonError{};
  return *objects;
}

// Adds "while processing '<name>'" to the pending exception through its add_note method. If the
// note cannot be added (the traceback, the text or the call failing), the exception goes out
// without it and the failure of the note is dropped: the caller's error is the one to report.
void add_note(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const bool traced = traceback == nullptr || PyException_SetTraceback(value, traceback) == 0;
    Ref note(traced ? PyUnicode_FromFormat("while processing '%s'", name) : nullptr);
    Ref done(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
    if (!done) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

template <class F>
auto with_note(const char* name, F&& convert) {
  try {
    return convert();
  } catch (const PythonError&) {
    add_note(name);
    throw;
  }
}

// ---- scalars ------------------------------------------------------------------------------------

double item_double(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
  return v;
}

float item_float(PyObject* obj) { return static_cast<float>(item_double(obj)); }

std::uint64_t item_index(PyObject* obj) {
  Ref index;
  if (!PyLong_Check(obj)) {
    index.reset(check(PyNumber_Index(obj)));
    obj = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return v;
}

template <class T>
T convert_item(PyObject* obj) {
  if constexpr (std::is_same_v<T, float>) {
    return item_float(obj);
  } else {
    return item_index(obj);
  }
}

// ---- embeddings must be finite ------------------------------------------------------------------
// A NaN or an infinity in an embedding would not fail anywhere further on: distances to it clamp to
// 0 or overflow, and the scores and layouts built on them look fine and mean nothing. So the rows
// of embeddings are refused, while they are converted, at the first value that is not finite as a
// 32-bit float: a NaN, an infinity, or a finite double beyond the float range.

// Raises ValueError for `value`, as given, at row `row` and column `column`.
[[noreturn]] void raise_non_finite(std::size_t row, std::size_t column, double value) {
  if (std::isnan(value) || std::isinf(value)) {
    PyErr_Format(PyExc_ValueError, "embeddings must be finite: row %zu, column %zu is %s", row, column,
                 std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf"));
    throw PythonError{};
  }
  char* text = PyOS_double_to_string(value, 'r', 0, 0, nullptr);
  if (text == nullptr) throw PythonError{};
  PyErr_Format(PyExc_ValueError, "embeddings must be finite: row %zu, column %zu is %s, beyond the range of "
               "32-bit floats", row, column, text);
  PyMem_Free(text);
  throw PythonError{};
}

// Whether a float is a NaN or an infinity, from its bits: the exponent is all ones.
inline std::uint32_t non_finite_bit(float x) {
  return (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) == 0x7f800000u;
}

// The row of embeddings being read, when its values must be finite; none for other rows.
struct FiniteRow {
  bool must_be_finite = false;
  std::size_t row = 0;
};

// ---- sequences ----------------------------------------------------------------------------------

void require_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise_error(PyExc_TypeError, "Can't extract `str` as a sequence");
  if (PySequence_Check(obj)) return;
  if (obj == Py_None) raise_error(PyExc_TypeError, "'None' is not an instance of 'Sequence'");
  Ref name(check(PyType_GetName(Py_TYPE(obj))));
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'Sequence'", name.get());
  throw PythonError{};
}

// The length a sequence reports, used only to size storage in advance. A list's or a tuple's own
// length is exact; for other sequences, a length far beyond what the storage would sensibly
// reserve up front is cut, and a failure to report one is dropped: the values come from iteration,
// which raises what it raises, so asking for a hint must not change what a call raises.
std::size_t size_hint(PyObject* seq) {
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) return static_cast<std::size_t>(PySequence_Size(seq));
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  constexpr std::size_t kMaxReserve = std::size_t{1} << 24;
  return static_cast<std::size_t>(n) < kMaxReserve ? static_cast<std::size_t>(n) : kMaxReserve;
}

// Calls f(item) for every element in iteration order. Exact lists and tuples are read by index,
// which is what their iterators do (a list's length is read again before every element, in case
// a conversion changes it).
template <class F>
void for_each_item(PyObject* seq, F&& f) {
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_Size(seq); ++i) {
      PyObject* item = PyList_GetItem(seq, i);
      Py_INCREF(item);
      Ref hold(item);
      f(item);
    }
    return;
  }
  if (PyTuple_CheckExact(seq)) {
    const Py_ssize_t n = PyTuple_Size(seq);
    for (Py_ssize_t i = 0; i < n; ++i) f(PyTuple_GetItem(seq, i));
    return;
  }
  Ref it(check(PyObject_GetIter(seq)));
  while (true) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) throw PythonError{};
      return;
    }
    f(item.get());
  }
}

// ---- the buffer fast path -----------------------------------------------------------------------
// Objects whose iteration is known to yield exactly their buffer's items (numpy arrays,
// array.array, memoryview, bytes, bytearray; not subclasses, which may iterate differently) are
// read straight from memory. Only values that item-by-item reading would accept are taken this
// way; anything else (a negative index, a float where an index is expected, an unusual item
// format or shape) falls back to reading item by item, which raises exactly what it raises.

// The class `name` of the module `module` if that module has been imported (it is never imported
// here), as a new reference; null when it is not loaded or has no such class.
PyTypeObject* loaded_class(const char* module, const char* name) {
  Ref module_name(check(PyUnicode_FromString(module)));
  Ref loaded(PyImport_GetModule(module_name.get()));
  if (!loaded) {
    if (PyErr_Occurred()) throw PythonError{};
    return nullptr;  // not imported
  }
  Ref cls(PyObject_GetAttrString(loaded.get(), name));
  if (!cls) {
    // Whatever calls itself numpy but has no such class is simply not trusted.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    return nullptr;
  }
  if (!PyType_Check(cls.get())) return nullptr;
  return reinterpret_cast<PyTypeObject*>(cls.release());
}

bool trusted_exporter(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj) ||
      type == &PyMemoryView_Type) {
    return true;
  }
  // numpy's and the array module's own classes, taken from this interpreter's loaded modules once
  // they are there and kept. A name is not enough: any class can call itself numpy.ndarray, buffer
  // and all, and iterate as it likes.
  InterpreterObjects& here = this_interpreter();
  if (type == here.ndarray || type == here.array) return true;
  if (here.ndarray == nullptr) here.ndarray = loaded_class("numpy", "ndarray");
  if (here.array == nullptr) here.array = loaded_class("array", "array");
  return type == here.ndarray || type == here.array;
}

enum class ItemKind { kFloat, kSigned, kUnsigned };

bool parse_format(const char* format, Py_ssize_t itemsize, ItemKind& kind) {
  if (format == nullptr) format = "B";
  if (*format == '@' || *format == '=' || (*format == '<' && std::endian::native == std::endian::little)) {
    ++format;
  }
  if (format[0] == '\0' || format[1] != '\0') return false;
  switch (format[0]) {
    case 'f':
    case 'd':
      kind = ItemKind::kFloat;
      return itemsize == 4 || itemsize == 8;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
      kind = ItemKind::kSigned;
      break;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
      kind = ItemKind::kUnsigned;
      break;
    default:
      return false;
  }
  return itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
}

class Buffer {
 public:
  // Succeeds for a trusted exporter of `ndim` dimensions and a supported item format.
  bool acquire(PyObject* obj, int ndim) {
    if (!PyObject_CheckBuffer(obj) || !trusted_exporter(obj)) return false;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
      // Refused: the values are read item by item instead, which raises what it raises.
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return view_.ndim == ndim && parse_format(view_.format, view_.itemsize, kind_);
  }
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }

  std::size_t shape(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
  Py_ssize_t stride(int axis) const { return view_.strides[axis]; }
  const char* data() const { return static_cast<const char*>(view_.buf); }
  ItemKind kind() const { return kind_; }
  Py_ssize_t itemsize() const { return view_.itemsize; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  ItemKind kind_ = ItemKind::kFloat;
};

// What item-by-item reading makes of one item: floats and integers go through a double, as the
// interpreter's float conversion does; indices must be non-negative integers.
template <class Out, class Item>
bool convert_raw(Item item, Out& out) {
  if constexpr (std::is_same_v<Out, float>) {
    out = static_cast<float>(static_cast<double>(item));
    return true;
  } else if constexpr (std::is_floating_point_v<Item>) {
    return false;
  } else {
    if constexpr (std::is_signed_v<Item>) {
      if (item < 0) return false;
    }
    out = static_cast<std::uint64_t>(item);
    return true;
  }
}

// n float items at p, p + stride, ... converted into out, and whether any of the results is not
// finite, in the same pass: the check is an and and a compare beside each store, eight values at a
// time where the items lie side by side.
typedef std::uint32_t Words8 __attribute__((vector_size(32)));

template <class Item>
FASKEL_AVX2_CLONES bool read_floats_checked(const char* __restrict p, Py_ssize_t stride, std::size_t n,
                                            float* __restrict out) {
  constexpr std::uint32_t kExponent = 0x7f800000u;
  std::uint32_t non_finite = 0;
  std::size_t i = 0;
  // The items from i on, `step` bytes apart: inlined once with the items' own size, which lets the
  // compiler vectorise the conversion, and once with any stride.
  auto convert_rest = [&](Py_ssize_t step) {
    for (; i < n; ++i) {
      Item item;
      std::memcpy(&item, p + static_cast<Py_ssize_t>(i) * step, sizeof(Item));
      out[i] = static_cast<float>(item);
      non_finite |= non_finite_bit(out[i]);
    }
  };
  if (stride != static_cast<Py_ssize_t>(sizeof(Item))) {
    convert_rest(stride);
    return non_finite != 0;
  }
  if constexpr (std::is_same_v<Item, float>) {
    Words8 seen = {};
    for (; i + 8 <= n; i += 8) {
      Words8 words;
      std::memcpy(&words, p + i * sizeof(Item), sizeof words);
      std::memcpy(out + i, &words, sizeof words);
      seen |= (words & kExponent) == kExponent;
    }
    for (int l = 0; l < 8; ++l) non_finite |= seen[l];
  }
  convert_rest(sizeof(Item));
  return non_finite != 0;
}

// Reads n items at p, p + stride, ... into out. With no items, out may be the null data of an
// empty vector, which memcpy must not be given even for zero bytes. The float items of a checked
// row must be finite.
template <class Out, class Item>
bool read_items(const char* p, Py_ssize_t stride, std::size_t n, Out* out, FiniteRow finite) {
  if (n == 0) return true;
  if constexpr (std::is_same_v<Out, float> && std::is_floating_point_v<Item>) {
    if (finite.must_be_finite) {
      if (!read_floats_checked<Item>(p, stride, n, out)) return true;
      for (std::size_t i = 0;; ++i) {
        if (non_finite_bit(out[i])) {
          Item item;
          std::memcpy(&item, p + static_cast<Py_ssize_t>(i) * stride, sizeof(Item));
          raise_non_finite(finite.row, i, static_cast<double>(item));
        }
      }
    }
  }
  if constexpr (std::is_same_v<Out, Item>) {
    if (stride == static_cast<Py_ssize_t>(sizeof(Item))) {
      std::memcpy(out, p, n * sizeof(Item));
      return true;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    Item item;
    std::memcpy(&item, p + static_cast<Py_ssize_t>(i) * stride, sizeof(Item));
    if (!convert_raw(item, out[i])) return false;
  }
  return true;
}

template <class Out>
bool read_strided(const Buffer& b, const char* p, Py_ssize_t stride, std::size_t n, Out* out,
                  FiniteRow finite = {}) {
  const bool is_signed = b.kind() == ItemKind::kSigned;
  // Integers convert to finite floats of every size.
  switch (b.itemsize()) {
    case 1:
      return is_signed ? read_items<Out, std::int8_t>(p, stride, n, out, {})
                       : read_items<Out, std::uint8_t>(p, stride, n, out, {});
    case 2:
      return is_signed ? read_items<Out, std::int16_t>(p, stride, n, out, {})
                       : read_items<Out, std::uint16_t>(p, stride, n, out, {});
    case 4:
      if (b.kind() == ItemKind::kFloat) return read_items<Out, float>(p, stride, n, out, finite);
      return is_signed ? read_items<Out, std::int32_t>(p, stride, n, out, {})
                       : read_items<Out, std::uint32_t>(p, stride, n, out, {});
    case 8:
      if (b.kind() == ItemKind::kFloat) return read_items<Out, double>(p, stride, n, out, finite);
      return is_signed ? read_items<Out, std::int64_t>(p, stride, n, out, {})
                       : read_items<Out, std::uint64_t>(p, stride, n, out, {});
  }
  return false;
}

template <class T>
bool append_from_buffer(PyObject* obj, std::vector<T>& out, FiniteRow finite) {
  Buffer b;
  if (!b.acquire(obj, 1)) return false;
  const std::size_t old = out.size();
  reserve_more(out, b.shape(0));
  out.resize(old + b.shape(0));
  if (read_strided(b, b.data(), b.stride(0), b.shape(0), out.data() + old, finite)) return true;
  out.resize(old);
  return false;
}

// Rows: RowList (float rows) or IndexRows (index rows); both keep values and row offsets.
template <class Rows>
bool rows_from_buffer(PyObject* obj, Rows& out, bool finite) {
  Buffer b;
  if (!b.acquire(obj, 2)) return false;
  const std::size_t n = b.shape(0), d = b.shape(1);
  out.values.resize(n * d);
  out.offsets.resize(n + 1);
  for (std::size_t i = 0; i <= n; ++i) out.offsets[i] = i * d;
  for (std::size_t i = 0; i < n; ++i) {
    const char* row = b.data() + static_cast<Py_ssize_t>(i) * b.stride(0);
    if (!read_strided(b, row, b.stride(1), d, out.values.data() + i * d, FiniteRow{finite, i})) return false;
  }
  return true;
}

// Appends the converted elements of one sequence to out.
template <class T>
void append_items(PyObject* seq, std::vector<T>& out, FiniteRow finite = {}) {
  require_sequence(seq);
  if (append_from_buffer(seq, out, finite)) return;
  reserve_more(out, size_hint(seq));
  if constexpr (std::is_same_v<T, float>) {
    if (finite.must_be_finite) {
      const std::size_t start = out.size();
      for_each_item(seq, [&](PyObject* item) {
        const double value = item_double(item);
        const float converted = static_cast<float>(value);
        if (non_finite_bit(converted)) raise_non_finite(finite.row, out.size() - start, value);
        out.push_back(converted);
      });
      return;
    }
  }
  for_each_item(seq, [&](PyObject* item) { out.push_back(convert_item<T>(item)); });
}

template <class T>
std::vector<T> to_vector(PyObject* obj) {
  std::vector<T> out;
  append_items(obj, out);
  return out;
}

std::string join_names(const std::vector<const char*>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += "'";
    s += names[i];
    s += "'";
  }
  return s;
}

}  // namespace

// ---- public conversions ---------------------------------------------------------------------------

float to_float(PyObject* obj, const char* name) {
  return with_note(name, [&] { return item_float(obj); });
}

std::uint64_t to_index(PyObject* obj, const char* name) {
  return with_note(name, [&] { return item_index(obj); });
}

std::optional<float> to_optional_float(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return to_float(obj, name);
}

std::vector<float> to_float_vector(PyObject* obj, const char* name) {
  return with_note(name, [&] { return to_vector<float>(obj); });
}

std::vector<std::uint64_t> to_index_vector(PyObject* obj, const char* name) {
  return with_note(name, [&] { return to_vector<std::uint64_t>(obj); });
}

namespace {

// With `finite`, every value must be finite as a float.
template <class T>
Rows<T> rows_of(PyObject* obj, const char* name, bool finite = false) {
  return with_note(name, [&] {
    require_sequence(obj);
    Rows<T> rows;
    if (rows_from_buffer(obj, rows, finite)) return rows;
    rows = Rows<T>{};
    rows.offsets.reserve(size_hint(obj) + 1);
    for_each_item(obj, [&](PyObject* row) {
      append_items(row, rows.values, FiniteRow{finite, rows.offsets.size() - 1});
      rows.end_row();
    });
    return rows;
  });
}

}  // namespace

RowList to_rows(PyObject* obj, const char* name) { return rows_of<float>(obj, name); }

RowList to_embedding_rows(PyObject* obj, const char* name) { return rows_of<float>(obj, name, true); }

IndexRows to_index_rows(PyObject* obj, const char* name) { return rows_of<std::uint64_t>(obj, name); }

// ---- results --------------------------------------------------------------------------------------

PyObject* to_list(const std::vector<std::uint64_t>& values) {
  return list_of(values.size(), [&](std::size_t i) { return PyLong_FromUnsignedLongLong(values[i]); });
}

PyObject* to_list(const std::vector<float>& values) {
  return list_of(values.size(), [&](std::size_t i) { return PyFloat_FromDouble(static_cast<double>(values[i])); });
}

// ---- argument matching ----------------------------------------------------------------------------

void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t n_args = args == nullptr ? 0 : PyTuple_Size(args);
  const auto n_given = static_cast<std::size_t>(n_args);
  if (n_given > sig.n_params) {
    const char* verb = n_given == 1 ? "was" : "were";
    if (sig.n_required == sig.n_params) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", sig.full_name,
                   sig.n_params, n_given, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                   sig.full_name, sig.n_required, sig.n_params, n_given, verb);
    }
    throw PythonError{};
  }
  for (std::size_t i = 0; i < sig.n_params; ++i) {
    out[i] = i < n_given ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::size_t i = 0;
      while (i < sig.n_params &&
             !(PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0)) {
        ++i;
      }
      if (i == sig.n_params) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.full_name, key);
        throw PythonError{};
      }
      if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name,
                     sig.names[i]);
        throw PythonError{};
      }
      out[i] = value;
    }
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.n_required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 join_names(missing).c_str());
    throw PythonError{};
  }
}

// ---- access ---------------------------------------------------------------------------------------

ExclusiveAccess::ExclusiveAccess(AccessFlag& flag) : flag_(flag) {
  if (!flag_.try_exclusive()) raise_error(PyExc_RuntimeError, "Already borrowed");
}

SharedAccess::SharedAccess(AccessFlag& flag) : flag_(flag) {
  if (!flag_.try_shared()) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
}

// ---- failures -------------------------------------------------------------------------------------

namespace {

// Made on first use in each interpreter; deliberately not a module attribute.
PyObject* internal_failure_type() {
  InterpreterObjects* here = interpreter_objects();
  if (here == nullptr) return nullptr;
  if (here->internal_failure == nullptr) {
    here->internal_failure = PyErr_NewExceptionWithDoc(
        "tavorin_faskel.InternalFailure",
        "A violated internal precondition. Derived from BaseException, so that `except Exception`\n"
        "does not hide it.",
        PyExc_BaseException, nullptr);
  }
  return here->internal_failure;
}

}  // namespace

void set_internal_failure(const char* message) noexcept {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the interpreter's error is set
  Ref text(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

namespace {

// The error of a class object that cannot be built: it names the class, and the interpreter's own
// error becomes its cause.
void report_class_failure(const char* class_name) {
  PyObject *type = nullptr, *cause = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name);
  PyObject *new_type = nullptr, *value = nullptr, *new_traceback = nullptr;
  PyErr_Fetch(&new_type, &value, &new_traceback);
  PyErr_NormalizeException(&new_type, &value, &new_traceback);
  if (value != nullptr && cause != nullptr) {
    PyException_SetCause(value, cause);  // steals the reference
    cause = nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(cause);
  Py_XDECREF(traceback);
  PyErr_Restore(new_type, value, new_traceback);
}

}  // namespace

PyObject* interpreter_type(PyType_Spec* spec, const char* class_name) {
  InterpreterObjects* here = interpreter_objects();
  if (here == nullptr) return nullptr;
  Ref key(PyUnicode_FromString(spec->name));
  if (!key) return nullptr;
  PyObject* type = PyDict_GetItemWithError(here->classes, key.get());  // borrowed
  if (type != nullptr) {
    Py_INCREF(type);
    return type;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref made(PyType_FromSpec(spec));
  if (!made) {
    report_class_failure(class_name);
    return nullptr;
  }
  if (PyDict_SetItem(here->classes, key.get(), made.get()) < 0) return nullptr;
  return made.release();
}

}  // namespace faskel::py
