"""Exactly rounded sums in ostrel._core: the same value as math.fsum
whatever the order of the values or their split into chunks."""

import math

import numpy as np
import pytest

from ostrel import _native


def awkward_values(seed):
    """Values whose running float sum depends on the order: wide magnitudes,
    cancellation, ties at half an ulp."""
    rng = np.random.default_rng(seed)
    parts = [
        rng.normal(size=500) * 10.0 ** rng.integers(-12, 12, size=500),
        np.array([1e16, 1.0, -1e16, 1.0, 2.0 ** -53, 1e-300, -1e-300]),
        np.array([1.0, 2.0 ** -53, 2.0 ** -53 * (1 + 2.0 ** -52)]),  # half-way case decided by the tail
    ]
    return np.concatenate(parts)


def exact_sum(values):
    """The values' exactly rounded sum as the data-parallel fit takes it: one
    chunk's term list for one node, merged and rounded."""
    h = chunk_terms(np.asarray(values, dtype=np.float64), 1, 1)[0]
    return float(_native.merge_exact([h["node_sum_offsets"]], [h["node_sum_terms"]])[0])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_exact_sum_is_fsum_in_any_order(seed):
    values = awkward_values(seed)
    expected = math.fsum(values.tolist())
    rng = np.random.default_rng(seed + 10)
    results = {exact_sum(rng.permutation(values)) for _ in range(20)}
    assert results == {expected}
    # The plain running sum does depend on the order here, so the test can tell.
    plain = {float(np.add.accumulate(rng.permutation(values))[-1]) for _ in range(20)}
    assert len(plain) > 1


def test_exact_sum_edge_values():
    assert exact_sum(np.zeros(0)) == 0.0
    assert exact_sum(np.array([0.1] * 10)) == math.fsum([0.1] * 10) == 1.0
    assert exact_sum(np.array([5e-324, -5e-324, 5e-324])) == 5e-324
    assert exact_sum(np.array([1e300, 1.0, -1e300])) == 1.0


def chunk_terms(values, cells, splits):
    """Term lists of each chunk, built by the chunk histogram (one node, no
    columns: the node's sum of its rows)."""
    out = []
    for part in np.array_split(values, splits):
        h = _native.level_histograms(
            np.zeros((part.shape[0], 0), np.uint8), np.zeros(part.shape[0], np.int32), part,
            np.full(cells, -1, np.int32), 0, 1,
        )
        out.append(h)
    return out


def test_merged_chunks_round_once_to_fsum():
    values = awkward_values(5)
    expected = math.fsum(values.tolist())
    rng = np.random.default_rng(6)
    for splits in (1, 2, 7, 40):
        parts = chunk_terms(rng.permutation(values), 1, splits)
        merged = _native.merge_exact([p["node_sum_offsets"] for p in parts], [p["node_sum_terms"] for p in parts])
        assert merged.tolist() == [expected]


def cancelling(rng, n):
    """Values of a few binary orders that cancel: the cells are summed on
    one fixed-point grid."""
    g = rng.normal(size=n) * 1e3
    g[::7] = 1e8 + 0.5
    g[1::7] = -1e8
    return g


def wide_spread(rng, n):
    """Values of some 200 binary orders: more than one fixed-point grid
    holds, so the cells sum on several."""
    return rng.normal(size=n) * 10.0 ** rng.uniform(-30, 30, size=n)


@pytest.mark.parametrize(
    "values",
    [lambda rng, n: rng.normal(size=n) * 1e3, cancelling, wide_spread, lambda rng, n: awkward_values(9)[:n]],
    ids=["grid", "grid_cancelling", "grid_windows", "term_lists"],  # the last reaches the ends of the double range
)
def test_level_histograms_cells(values):
    """Per wanted node, column and bin: counts and exactly rounded sums of
    the values, also after merging chunks."""
    rng = np.random.default_rng(2)
    n, d, slots = 300, 3, 4
    codes = rng.integers(0, slots, size=(n, d)).astype(np.uint8)
    node = rng.integers(-1, 3, size=n).astype(np.int32)  # -1: a row in a finished leaf
    g = values(rng, n)
    wanted = np.array([-1, 0, 1], np.int32)  # node 0 only totals
    h = _native.level_histograms(codes, node, g, wanted, 2, slots)
    counts = h["counts"].reshape(2, d, slots)
    sums = _native.merge_exact([h["sum_offsets"]], [h["sum_terms"]]).reshape(2, d, slots)
    parts = [
        _native.level_histograms(codes[a:b], node[a:b], g[a:b], wanted, 2, slots)
        for a, b in ((0, 41), (41, 190), (190, n))
    ]
    merged = _native.merge_exact([p["sum_offsets"] for p in parts], [p["sum_terms"] for p in parts])
    merged = merged.reshape(2, d, slots)
    merged_counts = sum(p["counts"] for p in parts).reshape(2, d, slots)
    for v, p in ((1, 0), (2, 1)):
        for k in range(d):
            for b in range(slots):
                rows = (node == v) & (codes[:, k] == b)
                assert counts[p, k, b] == merged_counts[p, k, b] == rows.sum()
                assert sums[p, k, b] == merged[p, k, b] == math.fsum(g[rows].tolist())
    node_sums = _native.merge_exact([h["node_sum_offsets"]], [h["node_sum_terms"]])
    assert h["node_counts"].tolist() == [int((node == v).sum()) for v in range(3)]
    assert node_sums.tolist() == [math.fsum(g[node == v].tolist()) for v in range(3)]
    with pytest.raises(ValueError, match="node 5"):
        _native.level_histograms(codes, np.full(n, 5, np.int32), g, wanted, 2, slots)
    with pytest.raises(ValueError, match="bin code"):
        _native.level_histograms(codes, node, g, wanted, 2, 2)
