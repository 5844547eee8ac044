"""The module object and its class objects as Python sees them."""
import os

import pytest

import tavorin_faskel as tf
from support import InternalFailure, internal_failure, run_child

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


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_import_starts_no_thread():
    code = "import os, tavorin_faskel; print(len(os.listdir('/proc/self/task')))"
    assert run_child(code).strip() == "1"
