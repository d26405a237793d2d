import numpy as np
import pytest

from veltrane import _plugin


def to_plugin_order(image):
    """RGB(A) into the plug-in's B, G, R, A, alpha 255 where there is none."""
    pixels = np.full(image.shape[:2] + (4,), 255, np.uint8)
    pixels[..., :3] = image[..., 2::-1]
    if image.shape[2] == 4:
        pixels[..., 3] = image[..., 3]
    return pixels


def process(first, second, mode, opacity):
    """What Process stores for the whole image in one call, the destination starting as FIRST,
    turned back into FIRST's RGB(A): the reference veltrane.blend must match."""
    host = _plugin.load()
    pixels, seconds = to_plugin_order(first), to_plugin_order(second)
    block = host.block(mode, opacity)
    host.process(pixels.ctypes.data, pixels.ctypes.data, seconds.ctypes.data,
                 first.shape[1], first.shape[0], block)
    out = pixels[..., 2::-1] if first.shape[2] == 3 else pixels[..., [2, 1, 0, 3]]
    return np.ascontiguousarray(out)


def noise(shape, seed):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


@pytest.fixture
def small_strips(monkeypatch):
    """Strips of a few pixels, so that small images cross many strip borders on every thread."""
    from veltrane import _blend
    monkeypatch.setattr(_blend, "MIN_STRIP_PIXELS", 7)
    monkeypatch.setattr(_blend, "MAX_STRIP_PIXELS", 7)
