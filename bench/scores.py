"""Typicality and similarity benchmark (not a test).

    PYTHONPATH=build/<dir>/python .venv/bin/python bench/scores.py [--baseline PATH] [--repeat R] [--shift S]

Measures, in one run and on the same random float32 inputs:
  - `Typicality(rows).calculate_typicality(10)` over 20,000 rows of 128 values, and
    `Similarity(keys).calculate_similarity(queries)` with 50,000 keys and 5,000 queries of 128 values,
    each from a numpy array to the returned list;
  - the same formulas in numpy float32, by blocks (a matrix product, then np.partition or a minimum);
  - the same formulas with one BLAS matrix-vector product per row (typicality, rows over the pool)
    or per key (similarity, one thread): the executable `bench_scores_baseline` (bench/CMakeLists.txt),
    looked for in $BUILD/bench (BUILD defaults to build/dev) unless --baseline names it.
With --shift S, every value is S + N(0, 1) instead: rows far from the origin, where the matrix
products of the distances cancel badly (the baselines then lose the small distances).
Prints the best of R runs of each, the ratios, and how far the values agree.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from tavorin_faskel import Similarity, Typicality

F32 = np.float32
ROOT = pathlib.Path(__file__).resolve().parent.parent
# Rows per numpy block: a 1024 × n float32 block of products stays well inside memory.
BLOCK = 1024


def numpy_typicality(x, k):
    n = x.shape[0]
    k = min(k, n - 1)
    half = F32(0.5) * np.einsum("ij,ij->i", x, x)
    kept = np.empty((n, k), dtype=F32)
    for i0 in range(0, n, BLOCK):
        i1 = min(n, i0 + BLOCK)
        d = (half[None, :] - x[i0:i1] @ x.T) + half[i0:i1, None]
        np.maximum(d, F32(0), out=d)
        d[np.arange(i1 - i0), np.arange(i0, i1)] = np.finfo(F32).max
        kept[i0:i1] = np.sqrt(np.partition(d, k - 1, axis=1)[:, :k])
    mu = kept.mean(dtype=F32)
    return np.exp(-(kept / mu)).mean(axis=1, dtype=F32)


def numpy_similarity(keys, queries):
    half_q = F32(0.5) * np.einsum("ij,ij->i", queries, queries)
    half_k = F32(0.5) * np.einsum("ij,ij->i", keys, keys)
    nearest = np.empty(keys.shape[0], dtype=F32)
    for i0 in range(0, keys.shape[0], BLOCK):
        i1 = min(keys.shape[0], i0 + BLOCK)
        w = (half_q[None, :] - keys[i0:i1] @ queries.T) + half_k[i0:i1, None]
        nearest[i0:i1] = np.maximum(w.min(axis=1), F32(0))
    d = np.sqrt(F32(2) * nearest)
    mu = d.mean(dtype=F32)
    return np.exp(-d) if mu == 0 else np.exp(-d / mu)


def best_time(repeat, f):
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - t0)
    return best, result


def find_baseline(path):
    if path:
        return pathlib.Path(path)
    build = pathlib.Path(os.environ.get("BUILD", ROOT / "build" / "dev"))
    if not build.is_absolute():
        build = ROOT / build
    exe = build / "bench" / "bench_scores_baseline"
    if not exe.exists() and (build / "build.ninja").exists():
        subprocess.run(["cmake", "--build", str(build), "--target", "bench_scores_baseline"],
                       capture_output=True, check=False)
    return exe


def run_baseline(exe, tmp, mode, arrays, shape_args, repeat):
    files = []
    for name, a in arrays:
        f = tmp / f"{name}.f32"
        np.ascontiguousarray(a, dtype=F32).tofile(f)
        files.append(f)
    out = tmp / f"{mode}.out.f32"
    if mode == "typicality":
        args = [files[0], *shape_args, out, repeat]
    else:
        (nk, nq, d) = shape_args
        args = [files[0], nk, files[1], nq, d, out, repeat]
    done = subprocess.run([str(exe), mode, *map(str, args)], capture_output=True, text=True, check=True)
    return float(done.stdout.strip()), np.fromfile(out, dtype=F32)


def report(label, module_s, others):
    print(f"{label}: module {module_s * 1e3:9.1f} ms")
    for name, (seconds, ok) in others.items():
        if seconds is None:
            print(f"    {name:<28} not measured")
        else:
            print(f"    {name:<28} {seconds * 1e3:9.1f} ms   module is {seconds / module_s:6.1f}x faster"
                  f"   max |difference| {ok:.2e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", help="path of bench_scores_baseline")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--shift", type=float, default=0.0)
    args = parser.parse_args()

    rng = np.random.default_rng(2024)
    shift = F32(args.shift)
    rows = rng.standard_normal((20_000, 128), dtype=F32) + shift
    keys = rng.standard_normal((50_000, 128), dtype=F32) + shift
    queries = rng.standard_normal((5_000, 128), dtype=F32) + shift

    exe = find_baseline(args.baseline)
    if not exe.exists():
        print(f"note: {exe} not found; build the bench_scores_baseline target or pass --baseline",
              file=sys.stderr)
    if shift:
        print(f"every value {args.shift:g} + N(0, 1)")
    print(f"threads: TAVORIN_FASKEL_NUM_THREADS={os.environ.get('TAVORIN_FASKEL_NUM_THREADS', '')!r} "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '')!r}, {os.cpu_count()} logical processors")

    # The module goes first: numpy's BLAS threads spin for a while after each product and would
    # take cores from the module's pool.
    t_typ, typ = best_time(args.repeat, lambda: Typicality(rows).calculate_typicality(args.k))
    t_typ_calc, _ = best_time(args.repeat, lambda t=Typicality(rows): t.calculate_typicality(args.k))
    t_sim, sim = best_time(args.repeat, lambda: Similarity(keys).calculate_similarity(queries))
    typ, sim = np.array(typ, dtype=F32), np.array(sim, dtype=F32)

    t_np, typ_np = best_time(args.repeat, lambda: numpy_typicality(rows, args.k))
    typ_others = {"numpy by blocks": (t_np, float(np.abs(typ_np - typ).max()))}
    t_np, sim_np = best_time(args.repeat, lambda: numpy_similarity(keys, queries))
    sim_others = {"numpy by blocks": (t_np, float(np.abs(sim_np - sim).max()))}

    typ_others["one sgemv per row (C++)"] = sim_others["one sgemv per key (C++)"] = (None, 0.0)
    if exe.exists():
        with tempfile.TemporaryDirectory() as tmp_name:
            tmp = pathlib.Path(tmp_name)
            t_base, typ_base = run_baseline(exe, tmp, "typicality", [("rows", rows)],
                                            (rows.shape[0], rows.shape[1], args.k), args.repeat)
            typ_others["one sgemv per row (C++)"] = (t_base, float(np.abs(typ_base - typ).max()))
            t_base, sim_base = run_baseline(exe, tmp, "similarity", [("keys", keys), ("queries", queries)],
                                            (keys.shape[0], queries.shape[0], keys.shape[1]), args.repeat)
            sim_others["one sgemv per key (C++)"] = (t_base, float(np.abs(sim_base - sim).max()))

    report(f"Typicality {rows.shape[0]} x {rows.shape[1]}, K = {args.k}", t_typ, typ_others)
    print(f"    (calculate_typicality alone: {t_typ_calc * 1e3:.1f} ms)")
    report(f"Similarity {keys.shape[0]} keys x {queries.shape[0]} queries x {keys.shape[1]}", t_sim, sim_others)

if __name__ == "__main__":
    main()
