"""The module object and its class objects as Python sees them."""
import os
import subprocess
import sys

import pytest

import tavorin_faskel as tf

CLASSES = {
    "Selection": ("()", "of the sample selection algorithms."),
    "Typicality": ("(embeddings)", "of the typicality calculation."),
    "TwoDimEmbedding": ("(embeddings)", "of the 2D embedding calculation."),
    "Similarity": ("(key_embeddings)", "of the similarity calculation."),
}
BUILT = [name for name in CLASSES if hasattr(tf, name)]


def test_module_attributes():
    assert tf.__doc__ == ""
    assert tf.__all__ == BUILT
    public = {name for name in dir(tf) if not name.startswith("__")}
    assert public == set(BUILT)


@pytest.mark.parametrize("name", BUILT)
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
    with pytest.raises(BaseException) as info:
        tf.Selection().add_balancing_strategy([], [], 1.0)
    failure = type(info.value)
    assert not issubclass(failure, Exception)
    assert failure.__name__ not in dir(tf)
    assert str(info.value) == "index out of bounds: the len is 0 but the index is 0"


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_import_starts_no_thread():
    code = "import os, tavorin_faskel; print(len(os.listdir('/proc/self/task')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"
