"""Installing a plain-path model assembled outside a fit (the data-parallel
fit's last step): what is installed predicts as its trees say, and whatever a
model file would refuse is refused here too, leaving the estimator as it was."""

import math

import numpy as np
import pytest

from ostrel import _native

EDGES = [[0.0, 0.25, 0.5, 1.0], [0.0, 1.0]]
BINARY = [False, True]


def stump(threshold=0.5):
    return dict(feature=[0, -1, -1], threshold=[threshold, 0.0, 0.0], left=[1, -1, -1],
                value=[0.0, -1.0, 1.0], importances=[1.0, 0.0])


def install(engine, edges=EDGES, binary=BINARY, tree=None):
    _native.install_plain_model(engine, 10, 0.5, 4, edges, binary, [tree or stump()], 0.1)


def test_installed_model_predicts_by_its_trees_and_survives_a_model_file():
    engine = _native.new_regressor(_native.new_config())
    install(engine)
    X = np.asfortranarray([[0.2, 0.0], [0.8, 1.0], [0.5, 0.0]])
    raw = _native.raw_scores(engine, X)
    np.testing.assert_array_equal(raw, [0.5 - 0.1, 0.5 + 0.1, 0.5 - 0.1])  # rows at the threshold go left
    back = _native.from_bytes(_native.to_bytes(engine))
    np.testing.assert_array_equal(_native.raw_scores(back, X), raw)


@pytest.mark.parametrize(
    "edges, binary, tree, message",
    [
        ([[0.0, 0.5, 0.25, 1.0], [0.0, 1.0]], BINARY, None, "column 0 has a bad edge list"),
        ([[0.0, 0.5, 0.5, 1.0], [0.0, 1.0]], BINARY, None, "column 0 has a bad edge list"),
        ([[0.0, math.nan, 1.0], [0.0, 1.0]], BINARY, None, "column 0 has a bad edge list"),
        ([[0.0, 0.25, 0.5, 0.75, 0.9, 1.0], [0.0, 1.0]], BINARY, None, "column 0 has a bad edge list"),
        (EDGES[:1] + [[1.0, 0.0]], BINARY, None, "column 1 has a bad edge list"),
        (EDGES, BINARY, stump(math.nan), "node 0 has a NaN threshold"),
    ],
    ids=["descending", "repeated", "nan-edge", "too-many-edges", "binary-descending", "nan-threshold"],
)
def test_what_a_model_file_would_refuse_is_not_installed(edges, binary, tree, message):
    engine = _native.new_regressor(_native.new_config())
    install(engine)
    before = _native.to_bytes(engine)
    with pytest.raises(ValueError, match=message):
        install(engine, edges, binary, tree)
    assert _native.to_bytes(engine) == before
