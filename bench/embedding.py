"""Wall time and peak memory of TwoDimEmbedding.calculate_2d_embedding (not a test).

For 7,999 rows (the largest exact neighbour search) and 50,000 rows (the index search) of 64
clustered float32 values, each measured in a fresh interpreter with the default pool, with two
threads and with one (TAVORIN_FASKEL_NUM_THREADS), and the speed-ups against one thread. With
--repeat N the settings take turns N times, so that a machine whose speed drifts slows all of them
alike; the median run of each setting counts (its spread is printed beside it), and the speed-ups
are medians of the ratios of runs made side by side.

    PYTHONPATH=build/dev/python .venv/bin/python bench/embedding.py [--sizes 7999 50000] [--repeat 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, os, resource, sys, time
import numpy as np
import tavorin_faskel as tf

n, d = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
centres = rng.normal(size=(20, d)).astype(np.float32) * 4.0
x = centres[rng.integers(0, 20, size=n)] + rng.normal(size=(n, d)).astype(np.float32)
e = tf.TwoDimEmbedding(x)
del x

def status_kb(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        return None

reset = os.path.exists("/proc/self/clear_refs")
if reset:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak RSS count from the current RSS
before = status_kb("VmRSS:") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
layout = e.calculate_2d_embedding()
seconds = time.perf_counter() - start
peak = status_kb("VmHWM:") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "peak_mb": (peak - before) / 1024.0, "points": len(layout)}))
"""


def measure(n, d, threads):
    env = dict(os.environ)
    env.pop("TAVORIN_FASKEL_NUM_THREADS", None)
    if threads is not None:
        env["TAVORIN_FASKEL_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), str(d)], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[7999, 50000])
    parser.add_argument("--dims", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3, help="turns of all settings; the median counts")
    args = parser.parse_args()

    settings = [("default", None), ("2 threads", 2), ("1 thread", 1)]
    print(f"{'rows':>7} {'pool':>10} {'seconds':>9} {'(min-max)':>15} {'peak MB':>9}")
    for n in args.sizes:
        runs = {name: [] for name, _ in settings}
        for _ in range(max(1, args.repeat)):
            for name, threads in settings:
                runs[name].append(measure(n, args.dims, threads))
        for name, _ in settings:
            seconds = [r["seconds"] for r in runs[name]]
            peak = statistics.median(r["peak_mb"] for r in runs[name])
            spread = f"({min(seconds):.2f}-{max(seconds):.2f})"
            print(f"{n:>7} {name:>10} {statistics.median(seconds):>9.2f} {spread:>15} {peak:>9.1f}")
        one = [r["seconds"] for r in runs["1 thread"]]

        def speedup(name):
            return statistics.median(a / b["seconds"] for a, b in zip(one, runs[name]))

        print(f"{n:>7} speed-up over one thread: default {speedup('default'):.2f}, "
              f"two threads {speedup('2 threads'):.2f}")


if __name__ == "__main__":
    main()
