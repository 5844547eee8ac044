"""The module object and its class objects as Python sees them, in every interpreter."""
import json
import os
import subprocess
import sys

import pytest

import tavorin_faskel as tf
from support import InternalFailure, internal_failure, newer_pythons, run_child

CLASSES = {
    "Selection": ("()", "of the sample selection algorithms."),
    "Typicality": ("(embeddings)", "of the typicality calculation."),
    "TwoDimEmbedding": ("(embeddings)", "of the 2D embedding calculation."),
    "Similarity": ("(key_embeddings)", "of the similarity calculation."),
}


def test_module_attributes():
    assert tf.__doc__ == ""
    assert tf.__all__ == list(CLASSES)
    public = {name for name in dir(tf) if not name.startswith("__")}
    assert public == set(CLASSES)


@pytest.mark.parametrize("name", list(CLASSES))
def test_class_objects(name):
    cls = getattr(tf, name)
    signature, ending = CLASSES[name]
    assert cls.__text_signature__ == signature
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__doc__.startswith(f"Python wrapper for the {name} class.")
    assert cls.__doc__.endswith(ending)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict():
    s = tf.Selection()
    with pytest.raises(AttributeError):
        s.anything = 1
    assert not hasattr(s, "__dict__")


def test_internal_failure_is_a_base_exception_outside_the_module():
    message = internal_failure(tf.Selection().add_balancing_strategy, [], [], 1.0)
    assert message == "index out of bounds: the len is 0 but the index is 0"
    assert not issubclass(InternalFailure, Exception)
    assert InternalFailure.__name__ not in dir(tf)


# The internal failure in a task of each kind of process pool, as the README tells it: a
# multiprocessing worker ends and the result never comes (a wait of a few seconds times out),
# concurrent.futures cannot pickle it back and raises PicklingError; a task that turns it into an
# exception of its own reports the message through both.
POOLS = r'''
import concurrent.futures, json, multiprocessing
import tavorin_faskel as tf

def select(n_total_samples):
    s = tf.Selection()
    s.add_weighting_strategy([1.0, 2.0], 1.0)
    return s.run_selection([], n_total_samples, 2)

def guarded(n_total_samples):
    try:
        return select(n_total_samples)
    except (Exception, KeyboardInterrupt, SystemExit):
        raise
    except BaseException as failure:
        raise RuntimeError(f"selection failed: {failure}") from None

def outcome(wait):
    try:
        return ["result", wait()]
    except multiprocessing.TimeoutError:
        return ["no result"]
    except Exception as e:
        return [type(e).__name__, str(e), str(e.__cause__)]

context = multiprocessing.get_context("fork")
seen = {}
with context.Pool(1) as pool:
    seen["pool"] = outcome(lambda: pool.map_async(select, [5]).get(timeout=3))
    seen["pool, guarded"] = outcome(lambda: pool.map(guarded, [5]))
    seen["pool, lengths right"] = outcome(lambda: pool.map(select, [2]))
with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
    seen["executor"] = outcome(lambda: executor.submit(select, 5).result())
    seen["executor, guarded"] = outcome(lambda: executor.submit(guarded, 5).result())
print(json.dumps(seen))
'''


def test_internal_failure_in_process_pools():
    out = subprocess.run([sys.executable, "-c", POOLS], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    message = ("unexpected error result: incompatible shapes: a score vector of 2 entries cannot be broadcast "
               "to 5 combined scores")
    assert seen["pool"] == ["no result"]
    assert f"InternalFailure: {message}" in out.stderr  # the worker's last words
    assert seen["pool, guarded"][:2] == seen["executor, guarded"][:2] == ["RuntimeError", f"selection failed: {message}"]
    assert seen["pool, lengths right"] == ["result", [[1, 0]]]
    kind, text, cause = seen["executor"]
    assert kind == "PicklingError" and "InternalFailure" in text and message in cause


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_import_starts_no_thread():
    code = "import os, tavorin_faskel; print(len(os.listdir('/proc/self/task')))"
    assert run_child(code).strip() == "1"


# Run in one interpreter, it writes to OUT what the module gave it: the ids of the class objects and
# of the internal-failure class, on the first import and after a re-import, the class of an
# instance, and a small selection; or the ImportError that refused the import.
INTERPRETER_PROBE = '''
import json, sys
def objects(module):
    found = {name: id(getattr(module, name)) for name in module.__all__}
    try:
        module.Selection().add_balancing_strategy([], [], 1.0)
    except BaseException as e:
        found["InternalFailure"] = id(type(e))
    return found
try:
    import tavorin_faskel as tf
except ImportError as e:
    report = {"refused": f"{type(e).__name__}: {e}"}
else:
    s = tf.Selection()
    s.add_weighting_strategy([1.0, 3.0, 2.0], 1.0)
    first = objects(tf)
    del sys.modules["tavorin_faskel"]
    import tavorin_faskel as again
    report = {"first": first, "again": objects(again), "instance": id(type(s)),
              "picked": s.run_selection([], 3, 2)}
with open(OUT, "w") as f:
    json.dump(report, f)
'''

# Imports the module in the main interpreter, then in every kind of second interpreter that this
# Python offers, and prints each one's report.
INTERPRETERS = '''
import json, os, sys, tempfile
PROBE = sys.argv[1]
def probe(run):
    fd, path = tempfile.mkstemp()
    os.close(fd)
    run(PROBE.replace("OUT", repr(path)))
    with open(path) as f:
        text = f.read()
    os.unlink(path)
    return json.loads(text) if text else {"failed": True}
reports = {"main": probe(lambda code: exec(code, {}))}
try:
    import _testcapi
except ImportError:
    pass
else:
    # a legacy sub-interpreter, as embedding applications make them
    reports["legacy"] = probe(_testcapi.run_in_subinterp)
try:
    import _interpreters as low  # 3.13
except ImportError:
    try:
        import _xxsubinterpreters as low  # 3.11, 3.12
    except ImportError:
        low = None
def low_level(isolated):
    def run(code):
        if hasattr(low, "new_config"):
            interp = low.create(low.new_config("isolated" if isolated else "legacy"))
        else:
            interp = low.create(isolated=isolated)
        try:
            if hasattr(low, "exec"):
                low.exec(interp, code)
            else:
                low.run_string(interp, code)
        finally:
            low.destroy(interp)
    return run
if low is not None:
    # the interpreters module's isolated kind (from 3.12 with a GIL of its own) and its legacy kind
    reports["isolated"] = probe(low_level(True))
    reports["shared"] = probe(low_level(False))
print(json.dumps(reports))
'''


def check_interpreters(reports):
    main = reports["main"]
    # The same interpreter finds the same objects again, however often the module is imported.
    assert main["again"] == main["first"] and main["instance"] == main["first"]["Selection"]
    assert main["picked"] == [1, 2]
    assert "legacy" in reports and "refused" not in reports["legacy"], reports
    for kind, report in reports.items():
        if kind == "main":
            continue
        if "refused" in report:
            # Refusing a second interpreter keeps it from the first one's objects as well; CPython
            # does so where the interpreter has a GIL of its own.
            assert report["refused"].startswith("ImportError: "), (kind, report)
            continue
        assert set(report["first"]) == set(main["first"]), kind
        assert not set(report["first"].values()) & set(main["first"].values()), kind
        assert report["again"] == report["first"] and report["instance"] == report["first"]["Selection"], kind
        assert report["picked"] == [1, 2], kind


def interpreters_of(python):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tf.__file__))
    out = subprocess.run([python, "-c", INTERPRETERS, INTERPRETER_PROBE], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_every_interpreter_has_objects_of_its_own():
    try:
        import _testcapi  # noqa: F401
    except ImportError:
        pytest.skip("this Python has no _testcapi to make a legacy sub-interpreter with")
    check_interpreters(interpreters_of(sys.executable))


@pytest.mark.slow
def test_every_interpreter_of_the_newer_pythons_has_objects_of_its_own():
    newer = newer_pythons({k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    if not newer:
        pytest.skip("no CPython after 3.11 on this machine")
    for version, python in newer.items():
        reports = interpreters_of(python)
        check_interpreters(reports)
        if version != "3.11":
            # an isolated interpreter has a GIL of its own there
            assert "refused" in reports["isolated"], (version, reports)
