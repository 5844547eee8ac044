"""Wall time and peak memory of TwoDimEmbedding.calculate_2d_embedding (not a test).

For 7,999 rows (the largest exact neighbour search) and 50,000 rows (the index search) of 64
clustered float32 values, each measured in a fresh interpreter with the default pool, with two
threads and with one (TAVORIN_FASKEL_NUM_THREADS), and the speed-ups against one thread.

    PYTHONPATH=build/dev/python .venv/bin/python bench/embedding.py [--sizes 7999 50000] [--repeat 1]
"""
import argparse
import json
import os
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
    parser.add_argument("--repeat", type=int, default=1, help="runs per setting; the fastest counts")
    args = parser.parse_args()

    settings = [("default", None), ("2 threads", 2), ("1 thread", 1)]
    print(f"{'rows':>7} {'pool':>10} {'seconds':>9} {'peak MB':>9}")
    for n in args.sizes:
        results = {}
        for name, threads in settings:
            runs = [measure(n, args.dims, threads) for _ in range(args.repeat)]
            best = min(runs, key=lambda r: r["seconds"])
            results[name] = best
            print(f"{n:>7} {name:>10} {best['seconds']:>9.2f} {best['peak_mb']:>9.1f}")
        one = results["1 thread"]["seconds"]
        print(f"{n:>7} speed-up over one thread: default {one / results['default']['seconds']:.2f}, "
              f"two threads {one / results['2 threads']['seconds']:.2f}")


if __name__ == "__main__":
    main()
