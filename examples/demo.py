"""Selecting a small, varied and balanced subset of scikit-learn's handwritten digits.

    make demo        (or: PYTHONPATH=build/dev/python .venv/bin/python examples/demo.py)

A `Selection` picks samples greedily. Every round each strategy scores every candidate, the scores
are combined as the sum of strength × ln(score), the best candidate is taken and every strategy is
told about it. This demo adds the three plain strategies one at a time and shows what each one does:

- weighting: a fixed weight per sample (here: how typical a digit is of its class);
- diversifying: favours candidates far from everything picked so far, and can stop the run once the
  best candidate is closer than a minimum distance to a pick;
- balancing: steers the class counts of the selection towards a target distribution.

At the end it lays the images out in two dimensions with `TwoDimEmbedding` (PaCMAP) and writes a
scatter plot with the selected images marked (build/demo_layout.png, or the path given as the first
argument), so that one can see where the selection went.
"""

import os
import sys
import textwrap
import time

import numpy as np
from sklearn.datasets import load_digits

from tavorin_faskel import Selection, TwoDimEmbedding

N_SELECT = 100


def timed(f, *args):
    t0 = time.perf_counter()
    result = f(*args)
    return result, (time.perf_counter() - t0) * 1e3


def explain(text):
    print(textwrap.fill(text, width=100, initial_indent="  -> ", subsequent_indent="     "))


def nearest_pick_distances(x, picks):
    """For every pick, the Euclidean distance to the nearest other pick."""
    p = x[picks].astype(np.float64)
    sq = (p * p).sum(axis=1)
    d = np.sqrt(np.maximum(sq[:, None] + sq[None, :] - 2.0 * (p @ p.T), 0.0))
    np.fill_diagonal(d, np.inf)
    return d.min(axis=1)


def select(x, labels, weights, *, weighting=None, diversifying=None, minimum_distance=None,
           balancing=None, n_select=N_SELECT):
    """Runs one selection with the strategies whose strength is given; returns picks and timings."""
    sel = Selection()
    steps = []
    if weighting is not None:
        steps.append(("add_weighting_strategy", timed(sel.add_weighting_strategy, weights, weighting)[1]))
    if diversifying is not None:
        steps.append(("add_diversifying_strategy",
                      timed(sel.add_diversifying_strategy, x, diversifying, minimum_distance)[1]))
    if balancing is not None:
        one_hot = np.eye(10, dtype=np.float32)[labels]
        uniform = np.full(10, 0.1, dtype=np.float32)
        steps.append(("add_balancing_strategy",
                      timed(sel.add_balancing_strategy, one_hot, uniform, balancing)[1]))
    picks, ms = timed(sel.run_selection, [], len(x), n_select)
    steps.append(("run_selection", ms))
    return picks, steps


def report(title, picks, steps, x, labels, typicality_distance):
    counts = np.bincount(labels[picks], minlength=10)
    near = nearest_pick_distances(x, picks)
    print(f"\n{title}")
    if steps:
        print("  time: " + ", ".join(f"{name} {ms:.2f} ms" for name, ms in steps))
    print(f"  picked {len(picks)}; first ten: {picks[:10]}")
    print(f"  class counts 0-9:           {' '.join(f'{c:3d}' for c in counts)}")
    print(f"  mean distance to the nearest other pick: {near.mean():.2f} (smallest {near.min():.2f}); "
          f"mean distance to its class mean: {typicality_distance[picks].mean():.2f}")
    return counts, near


def main():
    (digits, load_ms) = timed(load_digits)
    x = (digits.data / 16.0).astype(np.float32)  # 64 pixels per image, scaled into [0, 1]
    labels = digits.target
    n = len(x)
    print(f"scikit-learn digits: {n} images of 8×8 pixels, loaded in {load_ms:.0f} ms")
    print(f"  class counts 0-9 in the full set: {' '.join(f'{c:3d}' for c in np.bincount(labels))}")

    # Weight: how typical an image is of its digit, 1 / (1 + distance to its class mean).
    class_means = np.stack([x[labels == c].mean(axis=0) for c in range(10)])
    typicality_distance = np.linalg.norm(x - class_means[labels], axis=1)
    weights = (1.0 / (1.0 + typicality_distance)).astype(np.float32)
    print("  weight of an image, for the weighting strategy: 1 / (1 + its distance to its class mean)")
    full_nn = nearest_pick_distances(x, np.arange(n))
    print(f"  in the full set, an image lies {full_nn.mean():.2f} from its nearest neighbour and "
          f"{typicality_distance.mean():.2f} from its class mean, on average")

    rng = np.random.default_rng(0)
    random_picks = sorted(int(i) for i in rng.choice(n, N_SELECT, replace=False))
    report(f"0. For comparison: {N_SELECT} images drawn at random", random_picks, [], x, labels,
           typicality_distance)

    print(f"\nEach selection below asks for {N_SELECT} images.")
    picks, steps = select(x, labels, weights, weighting=1.0)
    weighting_picks = picks
    w_counts, w_near = report("1. Weighting only (strength 1): the most typical images first", picks, steps,
                              x, labels, typicality_distance)
    explain("typical images are close to their class mean, and so close to each other: the compact "
          f"digit 0 takes {w_counts[0]} of the {N_SELECT} places.")

    picks, steps = select(x, labels, weights, weighting=1.0, diversifying=1.0)
    d_counts, d_near = report("2. Weighting + diversifying (strength 1 each)", picks, steps, x, labels,
                              typicality_distance)
    explain(f"every pick pushes its neighbours down: the mean distance to the nearest other pick rises "
          f"from {w_near.mean():.2f} to {d_near.mean():.2f}, and the classes spread out "
          f"(largest class {d_counts.max()}, smallest {d_counts.min()}).")

    picks, steps = select(x, labels, weights, weighting=1.0, diversifying=1.0, balancing=1.0)
    b1_counts, _ = report("3. + balancing towards a uniform class distribution (strength 1)", picks, steps, x,
                          labels, typicality_distance)
    picks, steps = select(x, labels, weights, weighting=1.0, diversifying=1.0, balancing=10.0)
    balanced_picks = picks
    b10_counts, b_near = report("4. The same with balancing strength 10", picks, steps, x, labels,
                                typicality_distance)
    print(textwrap.fill(f"all {len(picks)} picks, in the order picked: {' '.join(map(str, picks))}",
                        width=100, initial_indent="  ", subsequent_indent="    "))
    spread = [int(c.max() - c.min()) for c in (d_counts, b1_counts, b10_counts)]
    explain(f"the class labels enter as one-hot rows. The gap between the largest and the smallest "
          f"class shrinks from {spread[0]} (no balancing) to {spread[1]} (strength 1) and {spread[2]} "
          f"(strength 10); the picks stay spread out ({b_near.mean():.2f} to the nearest other pick).")

    picks, steps = select(x, labels, weights, diversifying=1.0, minimum_distance=2.0, n_select=n)
    _, near = report("5. Diversifying alone with a stopping distance of 2.0, asking for all images", picks,
                     steps, x, labels, typicality_distance)
    explain(f"the run ends by itself once the farthest remaining image lies closer than 2.0 to a pick: "
          f"{len(picks)} images cover the set, no two closer than {near.min():.2f}.")

    picks, steps = select(x, labels, weights, weighting=1.0, diversifying=1.0, minimum_distance=2.0,
                          balancing=10.0, n_select=n)
    report("6. All three strategies with the same stopping distance", picks, steps, x, labels,
           typicality_distance)
    explain("the stop test looks at the best candidate of the combined score only: as soon as weighting "
          "and balancing prefer "
            "an image within 2.0 of a pick, the run ends, here after "
          f"{len(picks)} picks. Pick the stopping distance with the other strategies in place.")

    plot_layout(x, labels, balanced_picks, weights_picks=weighting_picks)


def plot_layout(x, labels, picks, weights_picks):
    """Lays the images out in 2D and draws them, the picks of selections 1 and 4 marked."""
    layout, ms = timed(lambda: np.array(TwoDimEmbedding(x).calculate_2d_embedding()))
    print(f"\n7. A 2D layout of all {len(x)} images (TwoDimEmbedding, PaCMAP): {ms:.0f} ms")
    # How well the layout keeps the classes apart: the class of each point's nearest neighbour.
    sq = (layout * layout).sum(axis=1)
    d = sq[:, None] + sq[None, :] - 2.0 * (layout @ layout.T)
    np.fill_diagonal(d, np.inf)
    same = (labels[d.argmin(axis=1)] == labels).mean()
    explain(f"in the layout, {same:.1%} of the images have a nearest neighbour of their own class.")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "demo_layout.png")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig, axes = plt.subplots(1, 2, figsize=(14, 6.5), sharex=True, sharey=True)
    for ax, chosen, title in ((axes[0], weights_picks, "1. weighting only"),
                              (axes[1], picks, "4. weighting + diversifying + balancing")):
        ax.scatter(layout[:, 0], layout[:, 1], c=labels, cmap="tab10", s=6, alpha=0.35, linewidths=0)
        ax.scatter(layout[chosen, 0], layout[chosen, 1], c=labels[chosen], cmap="tab10", vmin=0, vmax=9,
                   s=60, edgecolors="black", linewidths=0.8)
        for c in range(10):
            cx, cy = np.median(layout[labels == c], axis=0)
            ax.annotate(str(c), (cx, cy), fontsize=14, weight="bold", ha="center", va="center")
        ax.set_title(f"{title}: {len(chosen)} picks (large dots)")
        ax.set_xticks([])
        ax.set_yticks([])
    fig.suptitle("scikit-learn digits laid out by TwoDimEmbedding; colour = digit class")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    explain(f"wrote {path}: on the left the typical images crowd a few clusters; on the right the picks "
            f"cover every class and reach into the edges of each cluster.")


if __name__ == "__main__":
    main()
