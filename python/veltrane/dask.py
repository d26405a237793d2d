"""veltrane.dask.blend: veltrane.blend over Dask arrays, as a graph for any Dask scheduler.

The result is a lazy Dask array with FIRST's chunks: each block is composited by veltrane.blend
where the graph runs, on one machine's threads or processes or on the workers of a cluster
(dask-scheduler and workers, dask-jobqueue on Slurm, Kubernetes). Workers need this package
installed; a plugin= path must exist on every worker.
"""

import warnings

import numpy as np

from . import _blend, _modes, _plugin


def blend(first, second, mode, opacity=100.0, *, plugin=None, ignore_alpha=False):
    """FIRST and SECOND composited in `mode` at `opacity` percent, as a Dask array.

    first, second: Dask (or NumPy) arrays of uint8 with the shape (..., H, W, C), C 3 or 4 in
        RGB(A) order, alike in every axis but C; any leading axes (frames, say) and any chunks
        of them and of H and W. SECOND is rechunked to FIRST's chunks and both keep the channel
        axis whole.
    mode, opacity, plugin, ignore_alpha: as for veltrane.blend, checked here before any block
        runs.

    Returns a Dask array of FIRST's shape and chunks; its blocks hold exactly the bytes that
    veltrane.blend gives for the same frames.
    """
    import dask.array as da

    first, second = da.asarray(first), da.asarray(second)
    for array, which in ((first, "first"), (second, "second")):
        if array.dtype != np.uint8:
            raise TypeError(f"{which} must be an array of uint8, not {array.dtype}")
        if array.ndim < 3 or array.shape[-1] not in (3, 4):
            raise ValueError(f"{which} must have the shape (..., height, width, 3) or "
                             f"(..., height, width, 4) in RGB(A) order, not {array.shape}")
    if first.shape[:-1] != second.shape[:-1]:
        raise ValueError(f"first has the shape {first.shape} but second {second.shape}; they "
                         "must be alike in every axis but the channels")
    index = _modes.resolve(mode, _plugin.load(plugin).mode_names)
    opacity = _blend._opacity(opacity)

    last = first.ndim - 1
    first = first.rechunk({last: -1})
    second = second.rechunk(first.chunks[:-1] + ((second.shape[-1],),))
    return da.map_blocks(_blend_block, first, second, dtype=np.uint8, chunks=first.chunks,
                         meta=np.empty((0,) * first.ndim, np.uint8), index=index,
                         opacity=opacity, plugin=plugin, ignore_alpha=ignore_alpha)


def _blend_block(first, second, *, index, opacity, plugin, ignore_alpha):
    """One block: each (H, W, C) image of the leading axes through veltrane.blend, one thread
    each, since the scheduler runs blocks side by side."""
    out = np.empty(first.shape, np.uint8)
    frames = out.reshape((-1,) + first.shape[-3:])
    firsts = first.reshape(frames.shape)
    seconds = second.reshape((-1,) + second.shape[-3:])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the opacity was checked, and warned of, already
        for i in range(len(frames)):
            frames[i] = _blend.blend(firsts[i], seconds[i], index, opacity, plugin=plugin,
                                     threads=1, ignore_alpha=ignore_alpha)
    return out
