"""The local Dask cluster of the tests: two worker processes of one thread.
Module scope: every test module starts its own cluster and stops it when its
tests are done, so no module sees another's workers."""

import pytest

distributed = pytest.importorskip("distributed")


def local_cluster(n_workers=2):
    return distributed.LocalCluster(
        n_workers=n_workers, threads_per_worker=1, processes=True, dashboard_address=None
    )


@pytest.fixture(scope="module")
def client():
    with local_cluster(2) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture
def new_cluster():
    """Starts further clusters: new_cluster(n_workers) is a LocalCluster to use in a with block."""
    return local_cluster
