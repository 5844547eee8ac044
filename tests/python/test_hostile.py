"""Hostile input: every constructor and method, driven with generated arguments, answers with its
result or with one of the promised exceptions, and the object stays usable afterwards.

The generators start from arguments that fit together (so that calls reach the engine) and then
dress some of them up: other containers, numpy arrays of other dtypes and strides, objects that
raise half-way or call back into the object, or a value of the wrong kind altogether.

`make test` runs a bounded, derandomized number of examples; `make fuzz` sets
TAVORIN_FASKEL_FUZZ_SCALE to run that many times more, from a random seed.
"""
import array
import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tavorin_faskel as tf
from support import InternalFailure, Seq, run_child

# Casting numpy complex values to float warns; the warning is no outcome of interest here.
pytestmark = pytest.mark.filterwarnings("ignore")

FUZZ_SCALE = int(os.environ.get("TAVORIN_FASKEL_FUZZ_SCALE", "0"))


def budget(examples):
    """Settings for a test that runs `examples` examples in `make test`; `make fuzz` scales them."""
    if FUZZ_SCALE:
        return settings(max_examples=FUZZ_SCALE * examples, deadline=None, database=None, print_blob=True,
                        suppress_health_check=list(HealthCheck))
    return settings(max_examples=examples, deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck))


class Hostile(Exception):
    """Raised by the hostile objects below: it must come out of the call unchanged."""


class HostileBase(BaseException):
    """The same outside `Exception`, as a KeyboardInterrupt would be."""


ALLOWED = (TypeError, OverflowError, ValueError, RuntimeError, MemoryError, InternalFailure, Hostile,
           HostileBase)


def outcome(fn, *args, **kwargs):
    """("ok", result) or ("raised", exception); an exception outside ALLOWED fails the test."""
    try:
        return "ok", fn(*args, **kwargs)
    except ALLOWED as e:
        return "raised", e


# ---- calls back into the object under test ------------------------------------------------------

class Reentry:
    """What hostile objects do while they are converted: call `call()` (a method of the object under
    test) and log what came of it."""

    call = None
    log = []

    @classmethod
    def fire(cls):
        if cls.call is not None:
            try:
                cls.log.append(("ok", cls.call()))
            except RuntimeError as e:
                cls.log.append(("refused", str(e)))

    @classmethod
    def arm(cls, call):
        cls.call, cls.log = call, []

    @classmethod
    def disarm(cls):
        log, cls.call, cls.log = cls.log, None, []
        return log


# ---- hostile scalars ----------------------------------------------------------------------------

class Raises:
    def __float__(self):
        raise Hostile("__float__")

    def __index__(self):
        raise Hostile("__index__")


class RaisesBase:
    def __float__(self):
        raise HostileBase("__float__")

    def __index__(self):
        raise HostileBase("__index__")


class WrongReturn:
    def __float__(self):
        return "not a float"

    def __index__(self):
        return 1.5


class Number:
    """A value through __float__ and __index__, calling back into the object first."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        Reentry.fire()
        return float(self.value)

    def __index__(self):
        Reentry.fire()
        return int(self.value) if math.isfinite(self.value) else 0

    def __repr__(self):
        return f"Number({self.value!r})"


# A count between some millions and 2**63 would make the engine do that much work (or, on a machine
# that overcommits memory, allocate it and loop over it), so the huge integers are those refused
# before any work: negative, 2**63 and above.
SPECIAL_INTS = [-1, -2**63, -2**70, 2**63, 2**64 - 1, 2**64, 2**70]

finite = st.floats(-100, 100, allow_nan=False, width=32)
scalar = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-3, 3),
    st.sampled_from(SPECIAL_INTS),
    st.booleans(),
    st.sampled_from([None, "1", b"1", 1j, np.float32("nan"), np.float64("-inf"), np.int64(-1),
                     np.uint64(2**64 - 1), np.float16(2), np.bool_(True), np.complex64(1)]),
    st.builds(Raises), st.builds(RaisesBase), st.builds(WrongReturn),
    st.builds(Number, st.one_of(finite, st.sampled_from([math.nan, math.inf, 2.0**70, -5.0]))),
)
junk = st.one_of(scalar, st.sampled_from(["", "ab", b"", {1: 2}, {1.0}, (x for x in [1.0]), object(),
                                          Ellipsis, range(3), np.float64(1.0)]))
nested = st.recursive(scalar, lambda kids: st.one_of(st.lists(kids, max_size=4),
                                                     st.lists(kids, max_size=4).map(tuple)), max_leaves=12)
count = st.one_of(st.integers(0, 64), st.sampled_from(SPECIAL_INTS))


# ---- hostile sequences --------------------------------------------------------------------------

class Reentering(Seq):
    """A sequence read by the iteration protocol; it calls back into the object as it goes."""

    def __getitem__(self, i):
        Reentry.fire()
        return super().__getitem__(i)


class LenRaises(Reentering):
    def __len__(self):
        raise Hostile("__len__")


class LenLies(Reentering):
    def __len__(self):
        return 2**62


class RaisesHalfway(Reentering):
    def __iter__(self):
        for i, x in enumerate(self.items):
            if i == len(self.items) // 2:
                raise Hostile("__iter__")
            yield x
        raise Hostile("__iter__ at the end")


class Clearing:
    """An element whose conversion empties the list that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        Reentry.fire()
        self.owner.clear()
        return 1.0

    def __index__(self):
        return int(self.__float__())

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return self.__float__()


def self_clearing(items):
    owner = list(items)
    owner.insert(len(owner) // 2, Clearing(owner))
    return owner


class NdarraySubclass(np.ndarray):
    """Not read through its buffer: its own iteration is what counts."""

    def __iter__(self):
        Reentry.fire()
        return super().__iter__()


CONTAINERS = [list, list, list, tuple, tuple, "numpy", "numpy", "numpy", Reentering, LenRaises, LenLies,
              RaisesHalfway, self_clearing, "buffer"]
FLOAT_DTYPES = ["f4", "f4", "f8", "f8", "f2", ">f8", "<f4", "i8", "O"]
INDEX_DTYPES = ["i8", "i8", "u8", "i4", "u4", "i2", "u2", "i1", "u1", ">i4", "?", "f8", "O"]
VIEWS = ["plain", "plain", "reversed", "strided", "transposed", "fortran", "broadcast", "readonly",
         "subclass", "memoryview"]


@st.composite
def viewed(draw, a):
    """`a` as another view of itself: other strides, order, flags or exporter."""
    view = draw(st.sampled_from(VIEWS))
    if view == "reversed" and a.ndim:
        return a[::-1]
    if view == "strided" and a.ndim:
        return np.repeat(a, 2, axis=0)[::2]
    if view == "transposed":
        return a.T.copy().T
    if view == "fortran":
        return np.asfortranarray(a)
    if view == "broadcast" and a.ndim and len(a):
        return np.broadcast_to(a[:1], (3,) + a.shape[1:])  # stride 0 along the first axis
    if view == "readonly":
        a.flags.writeable = False
    if view == "subclass":
        return a.view(NdarraySubclass)
    if view == "memoryview" and a.dtype.kind != "O":
        try:
            return memoryview(a)
        except (ValueError, TypeError, BufferError):  # dtypes that have no buffer format
            return a
    return a


@st.composite
def dressed(draw, value, integral=False):
    """`value` (a number, or a list of numbers or of such lists) in another dress."""
    if not isinstance(value, list):
        form = draw(st.integers(0, 9))
        if form == 6:
            return Number(value)
        if form == 7:
            return np.float32(value) if not integral else np.uint16(value)
        if form == 8:
            return draw(scalar)
        return int(value) if integral else value
    form = draw(st.sampled_from(CONTAINERS))
    if form == "numpy":
        try:
            a = np.array(value, dtype=draw(st.sampled_from(INDEX_DTYPES if integral else FLOAT_DTYPES)))
        except (ValueError, OverflowError):  # ragged, or out of the dtype's range
            return value
        return draw(viewed(a))
    if form == "buffer":
        flat = all(not isinstance(v, list) for v in value)
        if not flat:
            return value
        return array.array("Q" if integral else "d", [int(v) if integral else float(v) for v in value])
    items = [draw(dressed(v, integral)) if draw(st.integers(0, 3)) == 0 else v for v in value]
    return form(items)


@st.composite
def argument(draw, value, wild, integral=False):
    """Mostly `value` as it is or dressed up; now and then something of another kind (`wild`)."""
    choice = draw(st.integers(0, 9))
    if choice <= 4:
        return value
    if choice <= 8:
        return draw(dressed(value, integral))
    return draw(wild)


# Values that overflow the squares, vanish, or poison every sum they enter.
extreme = st.one_of(finite, st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 3e38, -3e38, 1e-45, 1e30]))


@st.composite
def matrix(draw, n, d, values=None):
    values = values or draw(st.sampled_from([finite, finite, finite, extreme]))
    return draw(st.lists(st.lists(values, min_size=d, max_size=d), min_size=n, max_size=n))


def ragged(n):
    return st.lists(st.lists(finite, max_size=3), min_size=n, max_size=n)


wild_rows = st.one_of(nested, junk, st.deferred(lambda: wild_arrays),
                      st.lists(st.one_of(junk, st.lists(scalar, max_size=3)), max_size=4))
wild_vector = st.one_of(nested, junk, st.lists(scalar, max_size=5), st.deferred(lambda: wild_arrays),
                        st.binary(max_size=5), st.binary(max_size=5).map(bytearray))
wild_count = st.one_of(count, junk)

ALL_DTYPES = ["f4", "f8", "f2", "i1", "i4", "i8", "u1", "u8", "?", "c8", ">f8", ">i4", "U3", "S2", "M8[s]"]


@st.composite
def _wild_arrays(draw):
    dtype = np.dtype(draw(st.sampled_from(ALL_DTYPES)))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4))
    return draw(viewed(draw(hnp.arrays(dtype, shape))))


wild_arrays = _wild_arrays()


@st.composite
def call_args(draw, names, values):
    """Positional and keyword arguments: mostly a well-matched call, sometimes one that leaves out,
    repeats or invents an argument."""
    k = draw(st.integers(0, len(names)))
    args, kwargs = list(values[:k]), dict(zip(names[k:], values[k:]))
    mismatch = draw(st.integers(0, 19))
    if mismatch == 16 and kwargs:
        del kwargs[names[-1]]
    elif mismatch == 17:
        args.append(1.0)
    elif mismatch == 18:
        kwargs["bogus"] = 1
    elif mismatch == 19 and args:
        kwargs[names[0]] = values[0]
    return args, kwargs


def drawn_call(data, fn, names, values):
    args, kwargs = data.draw(call_args(names, values))
    return outcome(fn, *args, **kwargs)


# ---- Selection ----------------------------------------------------------------------------------

PARAMS = {
    "run_selection": ["preselected_indices", "n_total_samples", "n_samples_to_select"],
    "add_weighting_strategy": ["weights", "strength"],
    "add_diversifying_strategy": ["embeddings", "strength", "stopping_condition_minimum_distance"],
    "add_balancing_strategy": ["class_distributions", "target", "strength"],
    "add_subpart_diversifying_strategy": ["embeddings", "sample_to_subpart_indices", "strength",
                                          "stopping_condition_minimum_distance"],
    "add_subpart_similarity_strategy": ["key_embeddings", "query_embeddings", "sample_to_subpart_indices",
                                        "strength"],
    "add_subpart_typicality_strategy": ["embeddings", "sample_to_subpart_indices", "strength",
                                        "num_nearest_neighbors", "stopping_condition_minimum_typicality"],
}


@st.composite
def selection_call(draw, method, n):
    """One call of `method` on a selection of n samples: the parts fit together, then some of them
    are dressed up or replaced."""
    m = draw(st.integers(1, 6))  # objects of the subpart kinds
    d = draw(st.integers(0, 3))
    size = draw(st.sampled_from([n, n, n, 1, 0, n + 1]))  # 1 broadcasts; 0 and n + 1 do not fit
    strength = draw(argument(draw(finite), scalar))
    threshold = draw(argument(draw(st.one_of(st.none(), st.floats(0, 3))), st.one_of(st.none(), scalar)))

    def rows(count):
        return draw(argument(draw(st.one_of(matrix(count, d), matrix(count, d), ragged(count))), wild_rows))

    objects = st.sampled_from(list(range(m)) * 4 + [m])  # m is one past the last object
    mapping = draw(argument(draw(st.lists(st.lists(objects, max_size=3), min_size=size, max_size=size)),
                            wild_rows, integral=True))
    if method == "run_selection":
        pre = draw(st.lists(st.integers(0, n), max_size=3))
        values = [draw(argument(pre, wild_vector, integral=True)),
                  draw(argument(size, wild_count)),
                  draw(argument(draw(st.integers(0, n + 1)), wild_count))]
    elif method == "add_weighting_strategy":
        weights = st.lists(draw(st.sampled_from([finite, finite, extreme])), min_size=size, max_size=size)
        values = [draw(argument(draw(weights), wild_vector)), strength]
    elif method == "add_diversifying_strategy":
        values = [rows(size), strength, threshold]
    elif method == "add_balancing_strategy":
        k = draw(st.integers(0, 3))
        probabilities = st.floats(0, 1, width=32)
        values = [draw(argument(draw(st.one_of(matrix(size, k, probabilities), ragged(size))), wild_rows)),
                  draw(argument(draw(st.lists(probabilities, min_size=k, max_size=k + 1)), wild_vector)),
                  strength]
    elif method == "add_subpart_diversifying_strategy":
        values = [rows(m), mapping, strength, threshold]
    elif method == "add_subpart_similarity_strategy":
        values = [rows(m), rows(draw(st.sampled_from([1, 2, 3, 1, 2, 3, 0]))), mapping, strength]
    else:
        k = draw(argument(draw(st.integers(0, m + 1)), wild_count))
        values = [rows(m), mapping, strength, k, threshold]
    return method, draw(call_args(PARAMS[method], values))


@pytest.mark.parametrize("method", list(PARAMS))
@budget(50)
@given(data=st.data(), n=st.integers(1, 6))
def test_selection_methods_survive_anything(method, data, n):
    # The method named first, then up to three others on the same object.
    weights = [float((i * 7) % 5 + 1) for i in range(n)]
    s = tf.Selection()
    s.add_weighting_strategy(weights, 1.0)
    others = st.sampled_from(list(PARAMS)).flatmap(lambda m: selection_call(m, n))
    calls = [data.draw(selection_call(method, n))] + data.draw(st.lists(others, max_size=3))
    # Every method takes exclusive access: a call back from inside a conversion must be refused.
    Reentry.arm(lambda: s.add_weighting_strategy([1.0], 1.0))
    changed = False
    try:
        for method, (args, kwargs) in calls:
            kind, result = outcome(getattr(s, method), *args, **kwargs)
            if kind == "ok" and method == "run_selection":
                assert isinstance(result, list) and all(type(i) is int and i >= 0 for i in result)
            elif kind == "ok":
                assert result is None
            changed = changed or kind == "ok" or method == "run_selection"
    finally:
        log = Reentry.disarm()
    assert all(entry == ("refused", "Already borrowed") for entry in log), log
    if changed:
        outcome(s.run_selection, [], n, n)
    else:
        # A failed add appends nothing: the selection is still that of the weights alone.
        fresh = tf.Selection()
        fresh.add_weighting_strategy(weights, 1.0)
        assert s.run_selection([], n, n) == fresh.run_selection([], n, n)
    assert s.add_weighting_strategy([1.0], 1.0) is None


# ---- Similarity, Typicality, TwoDimEmbedding ----------------------------------------------------

@st.composite
def rows_argument(draw, min_rows=0, max_rows=6, d=None):
    n = draw(st.integers(min_rows, max_rows))
    d = draw(st.integers(0, 3)) if d is None else d
    value = draw(st.one_of(matrix(n, d), matrix(n, d), ragged(n)))
    return draw(argument(value, wild_rows))


KEYS = [[1.0, 0.0], [0.0, 1.0], [2.0, 2.0]]
QUERY = [[1.0, 0.5]]
POINTS = [[0.0, 0.0], [1.0, 0.0], [0.0, 3.0], [5.0, 5.0]]


@budget(200)
@given(data=st.data())
def test_similarity_survives_anything(data):
    keys = data.draw(rows_argument())
    kind, sim = drawn_call(data, tf.Similarity, ["key_embeddings"], [keys])
    if kind == "ok":
        for query in ([[0.5] * d] for d in range(4)):  # ragged keys fail against any query
            outcome(sim.calculate_similarity, query)

    sim = tf.Similarity(KEYS)
    expected = sim.calculate_similarity(QUERY)
    # Shared access: a call back from inside a conversion is served, and answers the same.
    Reentry.arm(lambda: sim.calculate_similarity(QUERY))
    try:
        query = data.draw(rows_argument(d=data.draw(st.sampled_from([2, 2, 2, 0, 3]))))
        kind, result = drawn_call(data, sim.calculate_similarity, ["query_embeddings"], [query])
    finally:
        log = Reentry.disarm()
    assert all(entry == ("ok", expected) for entry in log), log
    if kind == "ok":
        assert len(result) == len(KEYS) and all(type(v) is float for v in result)
    assert sim.calculate_similarity(QUERY) == expected


@budget(200)
@given(data=st.data())
def test_typicality_survives_anything(data):
    rows = data.draw(rows_argument())
    kind, typ = drawn_call(data, tf.Typicality, ["embeddings"], [rows])
    if kind == "ok":
        kind, result = outcome(typ.calculate_typicality, data.draw(st.integers(0, 8)))
        if kind == "ok":
            assert all(type(v) is float for v in result)

    typ = tf.Typicality(POINTS)
    expected = typ.calculate_typicality(2)
    Reentry.arm(lambda: typ.calculate_typicality(2))
    try:
        k = data.draw(argument(data.draw(st.integers(0, 5)), st.one_of(count, junk), integral=True))
        kind, result = drawn_call(data, typ.calculate_typicality, ["num_nearest_neighbors"], [k])
    finally:
        log = Reentry.disarm()
    assert all(entry == ("ok", expected) for entry in log), log
    if kind == "ok":
        assert len(result) == len(POINTS) and all(type(v) is float for v in result)
    assert typ.calculate_typicality(2) == expected


@budget(80)
@given(data=st.data())
def test_two_dim_embedding_survives_anything(data):
    # 450 iterations per layout: the inputs stay below 30 rows and the examples few.
    rows = data.draw(rows_argument(max_rows=29))
    kind, emb = drawn_call(data, tf.TwoDimEmbedding, ["embeddings"], [rows])
    if kind != "ok":
        return
    kind, layout = outcome(emb.calculate_2d_embedding)
    if kind == "ok":
        assert all(type(p) is tuple and len(p) == 2 and all(type(v) is float for v in p) for p in layout)
    with pytest.raises(TypeError):
        emb.calculate_2d_embedding(None)
    assert outcome(emb.calculate_2d_embedding)[0] == kind


# ---- what the generators reach only by luck -----------------------------------------------------

def test_methods_and_constructors_refuse_foreign_objects():
    classes = [(tf.Selection, "run_selection", ([], 1, 1)), (tf.Similarity, "calculate_similarity", (QUERY,)),
               (tf.Typicality, "calculate_typicality", (1,))]
    for cls, method, args in classes:
        for foreign in (object(), tf.Selection() if cls is not tf.Selection else None):
            with pytest.raises(TypeError):
                getattr(cls, method)(foreign, *args)
        with pytest.raises(TypeError):
            object.__new__(cls)
        with pytest.raises(TypeError):
            cls.__new__(object)


EMPTY_BUFFERS = [np.zeros(shape, dtype) for shape in [(3, 0), (0, 3), (0,), (0, 0)] for dtype in ("f4", "f8", "u8")]


@pytest.mark.parametrize("a", EMPTY_BUFFERS, ids=[f"{a.dtype}{a.shape}" for a in EMPTY_BUFFERS])
def test_buffers_without_items(a):
    # Rows of no values once handed memcpy the null data of an empty vector (seen under UBSan).
    s = tf.Selection()
    for method, args in [("add_weighting_strategy", (a, 1.0)), ("add_diversifying_strategy", (a, 1.0)),
                         ("add_balancing_strategy", (a, a, 1.0)), ("run_selection", (a, 0, 0)),
                         ("add_subpart_diversifying_strategy", (a, a, 1.0)),
                         ("add_subpart_similarity_strategy", (a, a, a, 1.0)),
                         ("add_subpart_typicality_strategy", (a, a, 1.0, 1))]:
        outcome(getattr(s, method), *args)
    for cls in (tf.Similarity, tf.Typicality, tf.TwoDimEmbedding):
        outcome(cls, a)
    if a.ndim == 2:
        emb = tf.TwoDimEmbedding(a)
        with pytest.raises(RuntimeError):
            emb.calculate_2d_embedding()


def test_released_memoryview_is_refused():
    view = memoryview(b"ab")
    view.release()
    with pytest.raises(ValueError):
        tf.Selection().add_weighting_strategy(view, 1.0)


IMPOSTOR = """
import time
import numpy as np
import tavorin_faskel as tf

class ndarray(bytearray):
    __module__ = "numpy"

    def __iter__(self):
        return iter([9.0] * len(self))

s = tf.Selection()
s.add_weighting_strategy(ndarray(b"\\x01\\x02"), 1.0)
print(s.run_selection([], 2, 1))

def seconds(weights):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        tf.Selection().add_weighting_strategy(weights, 1.0)
        best = min(best, time.perf_counter() - start)
    return best

# Read from its buffer, an array is many times faster than a list; element by element, many times
# slower.
values = np.arange(1_000_000, dtype=np.float32)
print(seconds(values) < seconds(values.tolist()))
"""


def test_a_class_that_calls_itself_numpy_ndarray_is_read_by_iteration():
    # It once took numpy's place in the buffer fast path for the rest of the process: its own values
    # were read from its buffer, and real numpy arrays were read element by element from then on.
    assert run_child(IMPOSTOR).split() == ["[0]", "True"]


BROKEN_NUMPY = """
import array, sys, types
import tavorin_faskel as tf

def broken(name):
    raise RuntimeError("numpy is broken")
numpy = types.ModuleType("numpy")
numpy.__getattr__ = broken
sys.modules["numpy"] = numpy
try:
    tf.Selection().add_weighting_strategy(array.array("f", [1.0, 2.0]), 1.0)
except RuntimeError as e:
    print(e, e.__notes__)
del numpy.__getattr__  # no ndarray (yet), as while numpy is being imported: simply not trusted
s = tf.Selection()
s.add_weighting_strategy(array.array("f", [1.0, 2.0]), 1.0)
print(s.run_selection([], 2, 1))
"""


def test_a_failure_while_looking_for_numpys_class_is_raised():
    assert run_child(BROKEN_NUMPY).splitlines() == ["numpy is broken [\"while processing 'weights'\"]", "[1]"]
