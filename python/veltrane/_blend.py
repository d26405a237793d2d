"""veltrane.blend: two NumPy images composited through the plug-in, as the veltrane command does.

The plug-in takes pixels of 4 bytes in the order blue, green, red, alpha. The images are cut into
strips of pixels that a pool of threads composites at once. For each strip the native loop of
_pixels.c turns the pixels into the plug-in's order in the thread's scratch memory, runs Process
once over FIRST's bytes in place (so byte 3, which Process leaves alone, stays FIRST's alpha) and
turns them back; ctypes lets go of the interpreter lock for the whole strip.
"""

import ctypes
import importlib.machinery
import math
import numbers
import os
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _modes, _plugin

# Pixels per strip, and so per call of Process: the plug-in may fill a table of every byte pair
# for each call (about 0.1 ms), which a strip of fewer pixels would not repay; more than the most
# pixels would hold more scratch memory than the gain is worth.
MIN_STRIP_PIXELS = 1 << 16
MAX_STRIP_PIXELS = 1 << 20

_pools = {}
_pools_lock = threading.Lock()


def _pool(workers):
    with _pools_lock:
        pool = _pools.get(workers)
        if pool is None:
            pool = _pools[workers] = ThreadPoolExecutor(workers, "veltrane")
        return pool


def _forget_pools():
    """In a child made by fork, the pools' threads did not come along: a pool would take work
    and never run it. The child makes its own."""
    global _pools_lock
    _pools.clear()
    _pools_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pools)


def _load_native():
    """The composite loop built with the package (_pixels.c)."""
    folder = os.path.dirname(os.path.abspath(__file__))
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(folder, "_pixels" + suffix)
        if os.path.isfile(path):
            library = ctypes.CDLL(path)
            composite = library.veltrane_composite
            composite.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                  ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                  ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
            composite.restype = None
            opaque = library.veltrane_opaque
            opaque.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
            opaque.restype = ctypes.c_int
            return composite, opaque
    raise ImportError(f"veltrane: the native part (_pixels) is missing from {folder}; install the "
                      "package with pip, which builds it")


_composite, _opaque = _load_native()


def modes(plugin=None):
    """The names of the plug-in's modes in index order (28 for ours)."""
    return list(_plugin.load(plugin).mode_names)


def _pixels(array, which):
    if not isinstance(array, np.ndarray):
        array = np.asarray(array)
    if array.dtype != np.uint8:
        raise TypeError(f"{which} must be an array of uint8, not {array.dtype}")
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"{which} must have the shape (height, width, 3) or (height, width, 4) "
                         f"in RGB(A) order, not {array.shape}")
    return array


def _opacity(opacity):
    if isinstance(opacity, bool) or not isinstance(opacity, numbers.Real):
        raise TypeError(f"the opacity is a number in percent, not {type(opacity).__name__}")
    opacity = float(opacity)
    if not math.isfinite(opacity):
        raise ValueError(f"the opacity must be a finite number, not {opacity}")
    if 0 < opacity < 1:
        warnings.warn(f"the opacity is in percent: {opacity:g} means {opacity:g} %, not "
                      f"{opacity * 100:g} %", stacklevel=3)
    return opacity


def _threads(threads):
    if threads is None or threads == 0:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:
            return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads is a count, not {type(threads).__name__}")
    if not 1 <= threads <= 1024:
        raise ValueError(f"threads must be between 1 and 1024 (None or 0: one per core), "
                         f"not {threads}")
    return int(threads)


def _run(jobs, threads):
    if threads == 1 or len(jobs) == 1:
        for job in jobs:
            job()
        return
    for future in [_pool(threads).submit(job) for job in jobs]:
        future.result()


def blend(first, second, mode, opacity=100.0, *, plugin=None, threads=None, ignore_alpha=False):
    """FIRST and SECOND composited in `mode` at `opacity` percent, as a new array of FIRST's shape.

    first, second: uint8 arrays of the same height and width, shape (H, W, 3) or (H, W, 4), in
        RGB(A) order. FIRST is the base: the opacity mixes the mode's result back with it, and
        the result keeps its alpha.
    mode: a name of veltrane.modes() (case, spaces and punctuation ignored) or an index.
    opacity: in percent, as the plug-in takes it; 50 is half.
    plugin: the path of a plug-in library of this interface; default the one in this package.
    threads: how many threads composite strips of the image; default one per core.
    ignore_alpha: when False, SECOND's alpha masks the effect: a pixel of alpha a is composited
        at opacity * a / 255 percent, and one of alpha 0 keeps FIRST's pixel. When True, SECOND's
        alpha is not looked at.

    The bytes are those the veltrane command writes for the same images. Raises ValueError for
    shapes and unknown modes, TypeError for other dtypes.
    """
    first = _pixels(first, "first")
    second = _pixels(second, "second")
    if first.shape[:2] != second.shape[:2]:
        raise ValueError(f"first is {first.shape[1]} x {first.shape[0]} pixels but second is "
                         f"{second.shape[1]} x {second.shape[0]}; the images must have the "
                         "same size")
    host = _plugin.load(plugin)
    index = _modes.resolve(mode, host.mode_names)
    opacity = _opacity(opacity)
    threads = _threads(threads)

    out = np.empty(first.shape, np.uint8)
    count = first.shape[0] * first.shape[1]
    firsts = np.ascontiguousarray(first).reshape(count, first.shape[2])
    seconds = np.ascontiguousarray(second).reshape(count, second.shape[2])
    outs = out.reshape(count, first.shape[2])
    masked = second.shape[2] == 4 and not ignore_alpha
    blocks = _Blocks(host, index, opacity)

    pixels = min(MAX_STRIP_PIXELS, max(MIN_STRIP_PIXELS, -(-count // threads)))

    def strip(start):
        end = min(start + pixels, count)
        f, s, o = firsts[start:end], seconds[start:end], outs[start:end]
        if masked and not _opaque(s.ctypes.data, end - start):
            _composite_masked(host, f, s, o, blocks)
        else:
            _composite_run(host, f, s, o, blocks[255])

    _run([lambda start=start: strip(start) for start in range(0, count, pixels)], threads)
    return out


_thread_scratch = threading.local()


def _scratch(size):
    """This thread's scratch memory of at least `size` bytes, kept from call to call: fresh
    memory each time would cost the system's page faults and zeroing again."""
    memory = getattr(_thread_scratch, "memory", None)
    if memory is None or memory.size < size:
        memory = _thread_scratch.memory = np.empty(size, np.uint8)
    return memory


def _composite_run(host, firsts, seconds, outs, block):
    """Gap-free runs of pixels of FIRST and SECOND composited into `outs` at one block."""
    _composite(host.process_address, host.object, ctypes.addressof(block), firsts.ctypes.data,
               firsts.shape[1], seconds.ctypes.data, seconds.shape[1], outs.ctypes.data,
               len(firsts), _scratch(8 * len(firsts)).ctypes.data)


class _Blocks:
    """The parameter block for each alpha of SECOND: the mode, and the opacity times alpha / 255
    in double precision; alpha 255 takes the opacity as it is."""

    def __init__(self, host, index, opacity):
        self._host, self._index, self._opacity = host, index, opacity
        self._blocks = {255: host.block(index, opacity)}

    def __getitem__(self, alpha):
        block = self._blocks.get(alpha)
        if block is None:  # two threads may both make one; either serves
            block = self._blocks[alpha] = self._host.block(self._index,
                                                           self._opacity * alpha / 255)
        return block


def _composite_masked(host, firsts, seconds, outs, blocks):
    """Each pixel at the opacity of SECOND's alpha: the pixels of alpha 0 keep FIRST's bytes, and
    the others are gathered, a run for each alpha, composited and put in place. Where most
    pixels are opaque or clear (a mask with soft edges), the whole run is composited at the
    opacity itself first, and only the pixels of the alphas between are gathered."""
    alphas = seconds[:, 3]
    partial = np.flatnonzero((alphas != 0) & (alphas != 255))
    if 2 * partial.size <= len(alphas):
        _composite_run(host, firsts, seconds, outs, blocks[255])
        gather, last = partial, 254
    else:
        gather, last = np.flatnonzero(alphas), 255
    np.copyto(outs, firsts, where=(alphas == 0)[:, None])
    if gather.size == 0:
        return
    order = gather[np.argsort(alphas[gather], kind="stable")]
    per_alpha = np.bincount(alphas[order], minlength=256)
    gathered, gathered_seconds = firsts[order], seconds[order]
    composited = np.empty_like(gathered)
    start = 0
    for alpha in range(1, last + 1):
        end = start + int(per_alpha[alpha])
        if end > start:
            _composite_run(host, gathered[start:end], gathered_seconds[start:end],
                           composited[start:end], blocks[alpha])
        start = end
    outs[order] = composited
