import numpy as np
import pytest

import veltrane
from conftest import noise

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import veltrane.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # Two worker processes, as a cluster of machines would have: each imports veltrane and loads
    # the plug-in itself.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def frames(first, second, mode, opacity, **options):
    return np.stack([veltrane.blend(f, s, mode, opacity, **options)
                     for f, s in zip(first.reshape((-1,) + first.shape[-3:]),
                                     second.reshape((-1,) + second.shape[-3:]))]
                    ).reshape(first.shape)


def test_the_same_bytes_as_blend_on_two_worker_processes(client):
    # Five frames of 30 x 23, FIRST and SECOND chunked differently on every axis but the
    # channels (which SECOND even splits); SECOND's alpha masks.
    first = noise((5, 30, 23, 3), 1)
    second = noise((5, 30, 23, 4), 2)
    second[1, :10, :, 3] = 255
    lazy_first = da.from_array(first, chunks=(2, 11, 7, 3))
    lazy_second = da.from_array(second, chunks=(3, 30, 10, 2))
    for mode, opacity, options in (("Overlay", 80, {}), (16, 100, {"ignore_alpha": True})):
        out = veltrane.dask.blend(lazy_first, lazy_second, mode, opacity, **options)
        assert isinstance(out, da.Array)
        assert out.shape == first.shape and out.dtype == np.uint8
        assert out.chunks == lazy_first.chunks
        got = client.compute(out).result()
        assert (got == frames(first, second, mode, opacity, **options)).all(), mode


def test_one_image_and_many_leading_axes():
    # No leading axis, and two; run by the local threads here.
    image, other = noise((40, 31, 4), 3), noise((40, 31, 3), 4)
    got = veltrane.dask.blend(da.from_array(image, chunks=(9, 8, 4)), other, "Screen").compute()
    assert (got == veltrane.blend(image, other, "Screen")).all()
    first, second = noise((2, 3, 8, 9, 3), 5), noise((2, 3, 8, 9, 3), 6)
    got = veltrane.dask.blend(da.from_array(first, chunks=(1, 2, 5, 4, 3)), second, "Heat", 55)
    assert (got.compute() == frames(first, second, "Heat", 55)).all()


@pytest.mark.parametrize("first, second, mode, error, words", [
    ((4, 4, 3), (4, 5, 3), 0, ValueError, ["alike in every axis"]),
    ((4, 3), (4, 3), 0, ValueError, ["(..., height, width, 3)"]),
    ((4, 4, 3), (4, 4, 3), "softlite", ValueError, ['did you mean "SoftLight"']),
    ((4, 4, 3), (4, 4, 3), 28, ValueError, ["outside 0-27"]),
])
def test_errors_before_any_block_runs(first, second, mode, error, words):
    with pytest.raises(error) as raised:
        veltrane.dask.blend(da.zeros(first, dtype=np.uint8), da.zeros(second, dtype=np.uint8), mode)
    for word in words:
        assert word in str(raised.value)
    with pytest.raises(TypeError, match="float32"):
        veltrane.dask.blend(da.zeros((2, 2, 3), dtype=np.float32),
                            da.zeros((2, 2, 3), dtype=np.uint8), 0)
