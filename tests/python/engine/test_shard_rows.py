"""A worker's shard of a data-parallel fit: moving rows inside the histogram
pass gives what moving them first and then histogramming gives."""

import numpy as np
import pytest

from ostrel import _native

N, D, SLOTS = 700, 3, 8  # several blocks of rows and a short last one


def decisions(feature, bin_, left, value, leaf):
    return (np.asarray(feature, np.int32), np.asarray(bin_, np.int32), np.asarray(left, np.int32),
            np.asarray(value, np.float64), np.asarray(leaf, np.int32))


def shard(codes, y, held_codes, held_y, newton=False):
    """Squared error with leaf values; the logistic loss (labels y > 0) with Newton leaves."""
    if newton:
        y, held_y = (y > 0).astype(float), (held_y > 0).astype(float)
    s = _native.new_shard(codes, y[:, None], [0.25], "logistic" if newton else "squared_error", 1.0, 0.3, newton)
    s.hold_out(held_codes, held_y[:, None])
    return s


@pytest.fixture
def rows():
    rng = np.random.default_rng(11)
    codes = rng.integers(0, SLOTS, size=(N, D)).astype(np.uint8)
    held = rng.integers(0, SLOTS, size=(90, D)).astype(np.uint8)
    return codes, rng.normal(size=N), held, rng.normal(size=90)


def same(a, b):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])


# The root splits on column 1 above bin 3; the next level's node 0 splits on
# column 2 above bin 5, node 1 becomes a leaf (a value, or with Newton
# leaves a waiting tree node); then both children of node 0 become leaves.
ROOT = decisions([1], [3], [0], [0.0], [-1])
LEVEL = {False: decisions([2, -1], [5, -1], [0, -1], [0.0, 0.75], [-1, -1]),
         True: decisions([2, -1], [5, -1], [0, -1], [0.0, 0.0], [-1, 2])}
LEAVES = {False: decisions([-1, -1], [-1, -1], [-1, -1], [-0.5, 1.25], [-1, -1]),
          True: decisions([-1, -1], [-1, -1], [-1, -1], [0.0, 0.0], [3, 4])}


@pytest.mark.parametrize("newton", [False, True], ids=["leaf_values", "newton_leaves"])
def test_rows_moved_in_the_histogram_pass(rows, newton):
    """Each level's histograms, the waiting leaves' hessian sums and the next
    round's scores (training and held-out rows) agree."""
    first, fused = shard(*rows, newton=newton), shard(*rows, newton=newton)
    for s in (first, fused):
        s.start_round()
        s.histograms(0, np.array([0], np.int32), 1, SLOTS)
    first.apply(0, ROOT)
    same(first.histograms(0, np.array([-1, 0], np.int32), 1, SLOTS),
         fused.histograms(0, np.array([-1, 0], np.int32), 1, SLOTS, ROOT))
    first.apply(0, LEVEL[newton])
    same(first.histograms(0, np.array([0, -1], np.int32), 1, SLOTS),
         fused.histograms(0, np.array([0, -1], np.int32), 1, SLOTS, LEVEL[newton]))
    for s in (first, fused):
        s.apply(0, LEAVES[newton])
    if newton:
        a, b = first.leaf_hessian_terms(0, 5), fused.leaf_hessian_terms(0, 5)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
        for s in (first, fused):
            s.add_leaf_values(0, [0.0, 0.0, 0.5, -1.0, 2.0])
    np.testing.assert_array_equal(first.held_out_loss_terms()[1], fused.held_out_loss_terms()[1])
    for s in (first, fused):
        s.start_round()
    same(first.histograms(0, np.array([0], np.int32), 1, SLOTS), fused.histograms(0, np.array([0], np.int32), 1, SLOTS))


def test_a_code_beyond_the_slots_is_refused_before_any_row_moves(rows):
    codes, y, held, held_y = rows
    codes = codes.copy()
    codes[N - 1, 0] = SLOTS + 1
    refused, fresh = shard(codes, y, held, held_y), shard(codes, y, held, held_y)
    for s in (refused, fresh):
        s.start_round()
    with pytest.raises(ValueError, match=f"bin code {SLOTS + 1} out of range"):
        refused.histograms(0, np.array([-1, 0], np.int32), 1, SLOTS, ROOT)
    fresh.apply(0, ROOT)
    same(refused.histograms(0, np.array([-1, 0], np.int32), 1, 2 * SLOTS, ROOT),
         fresh.histograms(0, np.array([-1, 0], np.int32), 1, 2 * SLOTS))
