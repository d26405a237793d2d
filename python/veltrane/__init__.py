"""Veltrane for Python: exact blend modes for NumPy images through the Veltrane plug-in.

    import numpy as np, veltrane
    out = veltrane.blend(first, second, "Soft Light", 60)   # uint8 (H, W, 3|4), RGB(A)

veltrane.modes() lists the 28 modes; veltrane.dask.blend does the same for Dask arrays.
"""

from ._blend import blend, modes

__all__ = ["blend", "modes"]
__version__ = "1.0"
