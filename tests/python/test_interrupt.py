"""An interrupt (SIGINT, Ctrl-C) during a long call: the call finishes its work, Python raises
KeyboardInterrupt as it returns, and the object answers the next call as if nothing had happened.
Run in a child process with a time limit, so that a hang fails the test instead of the suite."""
import subprocess
import sys

CHILD = """
import os, signal, threading, time
import numpy as np
from tavorin_faskel import TwoDimEmbedding
rows = np.random.default_rng(0).normal(size=(3000, 16)).astype(np.float32)
e = TwoDimEmbedding(rows)
e.calculate_2d_embedding()  # the pool starts
start = time.perf_counter()
e.calculate_2d_embedding()
took = time.perf_counter() - start
threading.Timer(took / 4, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    e.calculate_2d_embedding()
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted after", round((time.perf_counter() - start) / took, 1), "calls")
print(e.calculate_2d_embedding() == TwoDimEmbedding(rows).calculate_2d_embedding())
"""


def test_an_interrupt_is_raised_when_the_call_returns():
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    assert first.startswith("interrupted after"), out.stdout
    assert float(first.split()[2]) >= 0.5  # the whole call ran: the interrupt came at a quarter
    assert second == "True"
