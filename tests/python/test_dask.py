"""zel.dask over Dask arrays: values, Jacobians and gradients equal the local batch evaluation,
on the local scheduler and on a cluster of two worker processes."""
import numpy as np
import pytest

import zel

da = pytest.importorskip("dask.array")
import zel.dask as zd  # noqa: E402


def model():
    x = zel.vars("x", 3)
    return x[0] * zel.sin(x[1]) + x[2] ** 2


def several():
    x = zel.vars("x", 3)
    return [x[0] * x[1], zel.exp(x[2] - x[0]), x[1] / (1 + x[2] ** 2)]


POINTS = np.random.default_rng(3).uniform(-1, 1, (3, 1000))


@pytest.mark.parametrize("build", [model, several])
def test_local_scheduler_equals_batch_evaluation(build):
    eq = zel.equation(build)
    X = da.from_array(POINTS, chunks=(1, 300))  # symbols split too: rechunked to whole columns
    value = zd.value(eq, X)
    assert value.shape == np.shape(eq(POINTS))
    assert np.array_equal(value.compute(scheduler="sync"), eq(POINTS))
    v, J = zd.jacobian(eq, X)
    ev, eJ = eq.jacobian(POINTS)
    assert v.shape == ev.shape and J.shape == eJ.shape
    v, J = v.compute(scheduler="threads"), J.compute(scheduler="threads")
    assert np.array_equal(v, ev) and np.array_equal(J, eJ)
    assert np.array_equal(zd.gradient(eq, X).compute(), eq.gradient(POINTS))


def test_wrong_shape_is_refused():
    with pytest.raises(ValueError, match="one row per symbol"):
        zd.value(zel.equation(model), da.zeros((2, 10)))


def test_equation_enters_the_graph_once():
    eq = zel.equation(model)
    graph = dict(zd.value(eq, da.from_array(POINTS, chunks=(3, 100))).__dask_graph__())
    held = [k for k, task in graph.items() if task is eq]
    assert len(held) == 1  # ten blocks, one node holding the equation


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # tornado's event loop, inside distributed
def test_two_worker_processes_equal_local_evaluation():
    distributed = pytest.importorskip("distributed", reason="needs python3-distributed")
    eq = zel.equation(several)
    X = da.from_array(POINTS, chunks=(3, 125))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        _, J = zd.jacobian(eq, X)
        values, J, g = client.compute([zd.value(eq, X), J, zd.gradient(eq, X)], sync=True)
        workers = client.run(lambda: __import__("os").getpid())
    assert len(set(workers.values())) == 2
    assert np.array_equal(values, eq(POINTS))
    assert np.array_equal(J, eq.jacobian(POINTS)[1]) and np.array_equal(g, eq.gradient(POINTS))
