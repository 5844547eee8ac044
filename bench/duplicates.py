"""How TwoDimEmbedding keeps the structure of data sets dominated by copies of one row (not a test).

Labelled data sets, each padded with copies of one of its rows up to the given sizes, the copies
placed before the distinct rows (first) or after them (last):
- digits: scikit-learn's 1,797 handwritten digits (8 × 8 pixels, bundled with it), plus exact
  copies of the first digit;
- near: the digits plus near-copies of the first, each of its pixels times 1 + 1e-6 g (g standard
  normal): different floats, but equal in the index's bfloat16 values;
- clusters: a tenth of the rows in 10 Gaussian clusters of 32 values, plus exact copies of the
  first of them (90 % copies);
- many: 10,000 rows in the same clusters plus exact copies of the first (more distinct rows than
  the exact search's limit).
For every module build given (--builds, the folders to put on PYTHONPATH, the first being the
baseline) each case is laid out --runs times in one fresh interpreter (from 8,000 rows on the
neighbours come from the index, whose graph depends on the workers' scheduling, so runs differ),
and measured on the distinct rows alone:
- 1-NN: the leave-one-out accuracy of the nearest other distinct row in the layout predicting the
  label (chance 0.10);
- on pile: the distinct rows of another label than the copied row whose nearest point in the whole
  layout is a copy.

    .venv/bin/python bench/duplicates.py --builds /path/to/old/python build/dev/python [--runs 5]
        [--digits 7999 8000 20000 50000] [--near 20000 50000] [--clusters 7999 20000 50000]
        [--many 20000 50000]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from sklearn.datasets import load_digits
from sklearn.neighbors import NearestNeighbors

CHILD = r"""
import sys, numpy as np, tavorin_faskel as tf
x = np.load(sys.argv[1])
e = tf.TwoDimEmbedding(x)
for r in range(int(sys.argv[3])):
    np.save(f"{sys.argv[2]}.{r}.npy", np.asarray(e.calculate_2d_embedding(), dtype=np.float32))
"""


def digits():
    data = load_digits()
    return data.data.astype(np.float32), data.target


def clusters(n):
    rng = np.random.default_rng(5)
    centres = rng.normal(size=(10, 32)) * 3.0
    labels = rng.integers(0, 10, size=n)
    return (centres[labels] + 0.5 * rng.normal(size=(n, 32))).astype(np.float32), labels


def with_copies(distinct, n, first, near=False):
    """The distinct rows and n - len(distinct) copies of distinct[0]; the mask of the distinct rows."""
    copies = np.repeat(distinct[:1], n - len(distinct), axis=0)
    if near:
        copies *= 1.0 + 1e-6 * np.random.default_rng(7).normal(size=copies.shape).astype(np.float32)
    x = np.concatenate([copies, distinct] if first else [distinct, copies])
    mask = np.zeros(n, dtype=bool)
    if first:
        mask[len(copies):] = True
    else:
        mask[:len(distinct)] = True
    return x, mask


def measures(y, mask, labels, copied_label):
    distinct = y[mask]
    nn = NearestNeighbors(n_neighbors=2).fit(distinct)
    nearest = nn.kneighbors(distinct, return_distance=False)
    own = np.arange(len(distinct))
    other = np.where(nearest[:, 0] == own, nearest[:, 1], nearest[:, 0])
    accuracy = float(np.mean(labels[other] == labels))
    # Nearest point of the whole layout (copies included) for every distinct row.
    whole = NearestNeighbors(n_neighbors=2).fit(y)
    rows = np.flatnonzero(mask)
    near = whole.kneighbors(y[rows], return_distance=False)
    other_all = np.where(near[:, 0] == rows, near[:, 1], near[:, 0])
    on_pile = int(np.sum(~mask[other_all] & (labels != copied_label)))
    return accuracy, on_pile


def layouts(build, x, runs, tmp):
    data_path = os.path.join(tmp, "x.npy")
    np.save(data_path, x)
    out = os.path.join(tmp, "y")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    subprocess.run([sys.executable, "-c", CHILD, data_path, out, str(runs)], env=env, check=True)
    return [np.load(f"{out}.{r}.npy") for r in range(runs)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--builds", nargs="+", default=["build/dev/python"])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--digits", type=int, nargs="*", default=[7999, 8000, 20000, 50000])
    parser.add_argument("--near", type=int, nargs="*", default=[20000, 50000])
    parser.add_argument("--clusters", type=int, nargs="*", default=[7999, 20000, 50000])
    parser.add_argument("--many", type=int, nargs="*", default=[20000, 50000])
    args = parser.parse_args()

    cases = []
    for name, sizes, make, near in [("digits", args.digits, lambda n: digits(), False),
                                    ("near", args.near, lambda n: digits(), True),
                                    ("clusters", args.clusters, lambda n: clusters(n // 10), False),
                                    ("many", args.many, lambda n: clusters(10000), False)]:
        for n in sizes:
            distinct, distinct_labels = make(n)
            for first in (True, False):
                cases.append((name, n, first, near, distinct, distinct_labels))

    print(f"{'data':>8} {'rows':>6} {'copies':>6} {'build':>30}  1-NN of each run (on pile)  min")
    with tempfile.TemporaryDirectory() as tmp:
        for name, n, first, near, distinct, distinct_labels in cases:
            x, mask = with_copies(distinct, n, first, near)
            labels = np.full(n, distinct_labels[0])
            labels[mask] = distinct_labels
            for build in args.builds:
                runs = [measures(y, mask, labels[mask], distinct_labels[0]) for y in layouts(build, x, args.runs, tmp)]
                cells = " ".join(f"{a:.3f} ({p:>3})" for a, p in runs)
                worst = min(a for a, _ in runs)
                print(f"{name:>8} {n:>6} {'first' if first else 'last':>6} {build[-30:]:>30}  {cells}  {worst:.3f}")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
