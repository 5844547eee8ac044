"""Selection benchmark: the module against the same greedy loop in plain numpy (not a test).

    PYTHONPATH=build/<dir>/python .venv/bin/python bench/selection.py [--n N] [--d D] [--select S]

Random float32 embeddings, a weighting, a diversifying and a balancing strategy (random class
distributions whose rows sum to 1, a non-uniform target), every input a numpy array. Prints the
time of each add_* call and of run_selection for both, their ratio, how far the two picks agree,
the cost per value of converting numpy arrays and Python lists, and the cost per object of telling
the objects of a selected sample to a subpart strategy.
"""

import argparse
import os
import pathlib
import statistics
import sys
import time

import numpy as np

# The numpy model of the loop is the tests' oracle; the benchmark times it as its baseline.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from numpy_selection import NumpySelection  # noqa: E402

from tavorin_faskel import Selection  # noqa: E402

BLAS_SETTINGS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                 "TAVORIN_FASKEL_NUM_THREADS")


def make_inputs(n, d, k, seed):
    rng = np.random.default_rng(seed)
    embeddings = rng.standard_normal((n, d), dtype=np.float32)
    weights = rng.random(n, dtype=np.float32) + np.float32(0.5)
    raw = rng.dirichlet(np.full(k, 0.3), size=n)
    class_distributions = (raw / raw.sum(axis=1, keepdims=True)).astype(np.float32)
    target = np.arange(1, k + 1, dtype=np.float64)
    target = (target / target.sum()).astype(np.float32)
    return embeddings, weights, class_distributions, target


def timed(f, *args):
    t0 = time.perf_counter()
    result = f(*args)
    return time.perf_counter() - t0, result


def one_run(cls, inputs, n_select):
    """Times of the three adds and of the run on a fresh selection, and the picks."""
    embeddings, weights, class_distributions, target = inputs
    sel = cls()
    times = {}
    times["add_weighting_strategy"], _ = timed(sel.add_weighting_strategy, weights, 1.0)
    times["add_diversifying_strategy"], _ = timed(sel.add_diversifying_strategy, embeddings, 1.0)
    times["add_balancing_strategy"], _ = timed(sel.add_balancing_strategy, class_distributions, target, 1.0)
    times["run_selection"], picks = timed(sel.run_selection, [], len(weights), n_select)
    return times, picks


def median_times(runs):
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]}


def per_value(f, values, repeats):
    """Median seconds per value of f() over `repeats` calls."""
    return statistics.median(timed(f)[0] for _ in range(repeats)) / values


def on_fresh_selection(add):
    """A call of `add` on a new Selection, which is dropped afterwards, so that every call finds
    the memory that the previous one released (fresh pages cost their first touch on top)."""
    return lambda: add(Selection())


def conversion_figures(inputs, list_rows, repeats):
    embeddings, weights, _, _ = inputs
    m = min(list_rows, len(weights))
    sub = np.ascontiguousarray(embeddings[:m])
    sub_lists = sub.tolist()
    w_list = weights.tolist()
    wide_target = np.full(sub.shape[1], 1.0 / sub.shape[1], dtype=np.float32)
    rows = [
        (f"1-D {len(weights)}, add_weighting_strategy (conversion only)", len(weights),
         lambda s: s.add_weighting_strategy(weights, 1.0), lambda s: s.add_weighting_strategy(w_list, 1.0),
         lambda: weights.copy()),
        (f"2-D {m}×{sub.shape[1]}, add_balancing_strategy (conversion, row check)", sub.size,
         lambda s: s.add_balancing_strategy(sub, wide_target, 1.0),
         lambda s: s.add_balancing_strategy(sub_lists, wide_target, 1.0), lambda: sub.copy()),
        (f"2-D {m}×{sub.shape[1]}, add_diversifying_strategy (conversion, half norms)", sub.size,
         lambda s: s.add_diversifying_strategy(sub, 1.0), lambda s: s.add_diversifying_strategy(sub_lists, 1.0),
         lambda: sub.copy()),
    ]
    print(f"\nconversion, ns per value, median of {repeats} calls, each on a new Selection (the lists are "
          "built beforehand, not timed;\n'numpy copy' is ndarray.copy() of the same array, the floor of any "
          "conversion that keeps its own copy)")
    print(f"  {'what is timed':<66} {'numpy':>7} {'list':>7} {'list/numpy':>10} {'numpy copy':>11}")
    for label, values, from_array, from_list, copy in rows:
        a = per_value(on_fresh_selection(from_array), values, repeats) * 1e9
        b = per_value(on_fresh_selection(from_list), values, repeats) * 1e9
        c = per_value(copy, values, repeats) * 1e9
        print(f"  {label:<66} {a:7.2f} {b:7.2f} {b / a:9.1f}× {c:11.2f}")


def telling_figures(max_told, repeats):
    """Cost per told object: a subpart diversifying strategy over two object rows and one sample
    listing k objects; preselecting it tells all k of them to the underlying strategy."""
    print(f"\ntelling k objects of one selected sample, ns per told object, median of {repeats} runs "
          "(run_selection only)")
    print(f"  {'k':>9} {'ns':>8} {'ratio to k=1000':>16}")
    base = None
    k = 1000
    while k <= max_told:
        mapping = (np.arange(k, dtype=np.uint64) % 2).reshape(1, k)
        def told():
            sel = Selection()
            sel.add_subpart_diversifying_strategy(np.array([[0.0], [1.0]], dtype=np.float32), mapping, 1.0)
            return timed(sel.run_selection, [0], 1, 1)[0]
        ns = statistics.median(told() for _ in range(repeats)) / k * 1e9
        base = ns if base is None else base
        print(f"  {k:>9} {ns:8.1f} {ns / base:15.2f}×")
        k *= 10


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=200_000, help="number of samples")
    parser.add_argument("--d", type=int, default=128, help="values per embedding")
    parser.add_argument("--select", type=int, default=1_000, help="samples to select")
    parser.add_argument("--classes", type=int, default=10, help="classes of the balancing strategy")
    parser.add_argument("--repeats", type=int, default=3, help="module runs to take the median of")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--baseline-budget", type=float, default=60.0,
                        help="seconds beyond which the numpy loop is measured on its first picks only")
    parser.add_argument("--probe", type=int, default=100, help="picks of that partial numpy measurement")
    parser.add_argument("--list-rows", type=int, default=20_000,
                        help="rows of the list-of-lists conversion measurement")
    parser.add_argument("--told", type=int, default=1_000_000,
                        help="largest number of objects told at once in the telling measurement")
    args = parser.parse_args()

    print(f"selection benchmark: n={args.n} d={args.d} select={args.select} classes={args.classes} "
          f"seed={args.seed}, {os.cpu_count()} logical processors, numpy {np.__version__}")
    print("environment: " + ", ".join(f"{k}={os.environ[k]!r}" if k in os.environ else f"{k} unset"
                                      for k in BLAS_SETTINGS))
    inputs = make_inputs(args.n, args.d, args.classes, args.seed)

    module_runs = [one_run(Selection, inputs, args.select) for _ in range(args.repeats)]
    module = median_times([t for t, _ in module_runs])
    module_picks = module_runs[0][1]
    if any(p != module_picks for _, p in module_runs):
        print("WARNING: the module's picks differ between runs")

    # The numpy loop: a probe of its first picks says whether the whole run fits the budget.
    probe = min(args.probe, args.select)
    probe_times, probe_picks = one_run(NumpySelection, inputs, probe)
    adds = sum(v for k, v in probe_times.items() if k != "run_selection")
    projected = adds + probe_times["run_selection"] * args.select / max(probe, 1)
    if projected <= args.baseline_budget or probe == args.select:
        baseline, baseline_picks = one_run(NumpySelection, inputs, args.select)
        baseline_note = "full run"
    else:
        baseline = dict(probe_times)
        baseline["run_selection"] = probe_times["run_selection"] * args.select / probe
        baseline_picks = probe_picks
        baseline_note = (f"run_selection measured on its first {probe} picks "
                         f"({probe_times['run_selection']:.2f} s) and extrapolated per pick")

    print(f"\n{'step':<28} {'module s':>10} {'numpy s':>10} {'numpy/module':>13}")
    for key in module:
        print(f"{key:<28} {module[key]:10.4f} {baseline[key]:10.4f} {baseline[key] / module[key]:12.1f}×")
    total_m, total_b = sum(module.values()), sum(baseline.values())
    print(f"{'total':<28} {total_m:10.4f} {total_b:10.4f} {total_b / total_m:12.1f}×")
    print(f"module: median of {args.repeats} runs; numpy: one run, {baseline_note}")
    picks = max(len(module_picks), 1)
    print(f"per pick: module {module['run_selection'] / picks * 1e3:.2f} ms, "
          f"numpy {baseline['run_selection'] / picks * 1e3:.2f} ms")
    ratio = total_b / total_m
    print(f"target: module at least 3× faster than the numpy loop: {'met' if ratio >= 3 else 'NOT met'} "
          f"({ratio:.1f}×)")

    compared = len(baseline_picks)
    mine = module_picks[:compared]
    prefix = next((i for i, (a, b) in enumerate(zip(mine, baseline_picks)) if a != b), compared)
    common = len(set(mine) & set(baseline_picks))
    print(f"\nagreement over the first {compared} picks: identical for the first {prefix}, "
          f"{common} of {compared} indices in both")
    if prefix < compared:
        print("  (the dot products and logarithms round differently in their last bits; once one near-tie "
              "goes the other way, the later picks follow different paths)")

    conversion_figures(inputs, args.list_rows, repeats=5)
    telling_figures(args.told, repeats=5)


if __name__ == "__main__":
    main()
