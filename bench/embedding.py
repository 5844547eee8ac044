"""Wall time and peak memory of TwoDimEmbedding.calculate_2d_embedding (not a test).

Rows of 64 clustered float32 values, each size measured in a fresh interpreter. Every size runs
with the default pool and gets the ratio of its time to the previous size's; the small sizes
(up to --thread-sizes-up-to rows: 7,999, the largest exact neighbour search, and 50,000) also
run with two threads and with one (TAVORIN_FASKEL_NUM_THREADS), with the speed-ups against one
thread. At 200,000 rows umap-learn (its defaults, all cores, no seed) lays out the same rows in
the same run, and its time is set against ours. umap-learn is needed only here and is listed in
bench/requirements.txt; where it is not installed the benchmark says so and skips it.

With --repeat N the settings take turns N times, so that a machine whose speed drifts slows all of
them alike; the median run of each setting counts (its spread is printed beside it), and the
ratios are medians of the ratios of runs made side by side. --million adds 1,000,000 rows (about
two minutes a run; --million-repeat turns, 1 by default). Peak memory is the growth of the
process's resident set during the call, over what it held just before; CPU seconds are those of
all the process's threads during the call (on a machine that others share, they vary less than
the wall time).

    PYTHONPATH=build/dev/python .venv/bin/python bench/embedding.py [--sizes 7999 50000 ...]
        [--repeat 3] [--million] [--no-umap]
"""
import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys

# The data of every child: 20 Gaussian clusters, the same rows for the module and umap-learn.
DATA = r"""
import json, os, resource, sys, time
import numpy as np

n, d = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
centres = rng.normal(size=(20, d)).astype(np.float32) * 4.0
x = centres[rng.integers(0, 20, size=n)] + rng.normal(size=(n, d)).astype(np.float32)

def status_kb(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        return None

def timed(call):
    reset = os.path.exists("/proc/self/clear_refs")
    if reset:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restart the peak RSS count from the current RSS
    before = status_kb("VmRSS:") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start, cpu = time.perf_counter(), time.process_time()
    points = call()
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    peak = status_kb("VmHWM:") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mb": (peak - before) / 1024.0, "points": points}))
"""

CHILD = DATA + r"""
import tavorin_faskel as tf
e = tf.TwoDimEmbedding(x)
del x
timed(lambda: len(e.calculate_2d_embedding()))
"""

# umap-learn compiles its kernels on first use and keeps them in its cache on disk: only the first
# run after installing it pays for the compiling (seen once: 146 s, against 54 s for the runs after).
# Run the benchmark twice after a fresh install.
UMAP_CHILD = DATA + r"""
import umap
timed(lambda: len(umap.UMAP().fit_transform(x)))
"""

UMAP_ROWS = 200_000
MILLION = 1_000_000


def measure(child, n, d, threads=None):
    env = dict(os.environ)
    env.pop("TAVORIN_FASKEL_NUM_THREADS", None)
    if threads is not None:
        env["TAVORIN_FASKEL_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", child, str(n), str(d)], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def umap_installed():
    return importlib.util.find_spec("umap") is not None


def paired_ratio(top, bottom):
    """Median of top[i] / bottom[i] over the runs made side by side."""
    return statistics.median(a["seconds"] / b["seconds"] for a, b in zip(top, bottom))


def row(n, name, runs):
    seconds = [r["seconds"] for r in runs]
    peak = statistics.median(r["peak_mb"] for r in runs)
    cpu = statistics.median(r["cpu"] for r in runs)
    spread = f"({min(seconds):.2f}-{max(seconds):.2f})"
    return f"{n:>9} {name:>10} {statistics.median(seconds):>9.2f} {spread:>17} {peak:>9.1f} {cpu:>9.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[7999, 50000, 100000, 200000])
    parser.add_argument("--dims", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3, help="turns of all settings; the median counts")
    parser.add_argument("--thread-sizes-up-to", type=int, default=50000,
                        help="sizes up to this also run with two threads and one")
    parser.add_argument("--million", action="store_true", help="add 1,000,000 rows")
    parser.add_argument("--million-repeat", type=int, default=1)
    parser.add_argument("--no-umap", action="store_true", help="skip umap-learn")
    args = parser.parse_args()

    sizes = sorted(set(args.sizes + ([MILLION] if args.million else [])))
    with_umap = not args.no_umap and UMAP_ROWS in sizes
    if with_umap and not umap_installed():
        print("umap-learn is not installed (pip install -r bench/requirements.txt): its comparison is skipped")
        with_umap = False

    print(f"{'rows':>9} {'pool':>10} {'seconds':>9} {'(min-max)':>17} {'peak MB':>9} {'CPU s':>9}")
    previous = None  # (rows, default-pool runs) of the size before
    for n in sizes:
        settings = [("default", None)]
        if n <= args.thread_sizes_up_to:
            settings += [("2 threads", 2), ("1 thread", 1)]
        turns = max(1, args.million_repeat if n == MILLION else args.repeat)
        runs = {name: [] for name, _ in settings}
        umap_runs = []
        for _ in range(turns):
            for name, threads in settings:
                runs[name].append(measure(CHILD, n, args.dims, threads))
            if with_umap and n == UMAP_ROWS:
                umap_runs.append(measure(UMAP_CHILD, n, args.dims))
        for name, _ in settings:
            print(row(n, name, runs[name]))
        if "1 thread" in runs:
            one = runs["1 thread"]
            print(f"{n:>9} speed-up over one thread: default {paired_ratio(one, runs['default']):.2f}, "
                  f"two threads {paired_ratio(one, runs['2 threads']):.2f}")
        if previous is not None:
            before_n, before_runs = previous
            ratio = statistics.median(r["seconds"] for r in runs["default"]) / statistics.median(
                r["seconds"] for r in before_runs)
            print(f"{n:>9} time against {before_n:,} rows: {ratio:.2f}x for {n / before_n:.2f}x the rows")
        if umap_runs:
            print(row(n, "umap-learn", umap_runs))
            print(f"{n:>9} umap-learn takes {paired_ratio(umap_runs, runs['default']):.2f}x our time")
        previous = (n, runs["default"])
        sys.stdout.flush()


if __name__ == "__main__":
    main()
