"""A plug-in library of this interface, driven through its exports and its IPlugin table only.

The object that Create_Plugin returns is one pointer to a table of 19 operations; GetParameters
sits in slot 8 and Process in slot 14. Foreign calls through ctypes release the interpreter lock,
so several threads may run Process at once, each on its own destination.
"""

import ctypes
import os
import struct
import sys
import threading

# The parameter block: records of 296 bytes; the mode's value at byte 256, the opacity's at 552.
BLOCK_SIZE = 592
NAME_SIZE = 256
MODE_VALUE_AT = 256
OPACITY_VALUE_AT = 552

GET_PARAMETERS_SLOT = 8
PROCESS_SLOT = 14

_GetParameters = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p)
_Process = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p)

LIBRARY_NAME = "libveltrane.so"


def default_plugin_path():
    """The plug-in shipped in this package, or else the one installed beside Python's prefix.

    Raises FileNotFoundError, naming the places looked in, when there is none.
    """
    places = [os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)]
    for prefix in dict.fromkeys([sys.prefix, "/usr/local", "/usr"]):
        places.append(os.path.join(prefix, "lib", "veltrane", LIBRARY_NAME))
    for place in places:
        if os.path.isfile(place):
            return place
    raise FileNotFoundError("no veltrane plug-in found (looked for " + ", ".join(places) +
                            "); pass plugin= the path of one")


class Plugin:
    """One plug-in object of a loaded library: its mode names and its Process."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        if not os.path.isfile(self.path):
            raise FileNotFoundError(f"{path}: no such plug-in library")
        try:
            self._library = ctypes.CDLL(self.path)
        except OSError as error:
            raise OSError(f"{path}: cannot load the library ({error})") from None
        try:
            create = self._library.Create_Plugin
            self._release = self._library.Release_Plugin
        except AttributeError:
            raise OSError(f"{path}: not a plug-in of this interface (no Create_Plugin and "
                          "Release_Plugin exports)") from None
        create.restype = ctypes.c_void_p
        create.argtypes = []
        self._release.restype = None
        self._release.argtypes = [ctypes.c_void_p]
        self._object = create()
        if not self._object:
            raise OSError(f"{path}: Create_Plugin made no object")
        table = ctypes.cast(ctypes.c_void_p(self._object), ctypes.POINTER(ctypes.c_void_p))[0]
        slots = ctypes.cast(ctypes.c_void_p(table), ctypes.POINTER(ctypes.c_void_p))
        self._get_parameters = _GetParameters(slots[GET_PARAMETERS_SLOT])
        self._process = _Process(slots[PROCESS_SLOT])
        # For native loops that call Process themselves.
        self.process_address = slots[PROCESS_SLOT]
        self.object = self._object

        defaults = self._defaults()
        names = defaults.raw[:NAME_SIZE - 1].split(b"\0", 1)[0]
        self.mode_names = tuple(names.decode("latin-1").split("|"))

    def _defaults(self):
        block = ctypes.create_string_buffer(BLOCK_SIZE)
        self._get_parameters(self._object, block)
        return block

    def block(self, mode, opacity):
        """The block as GetParameters writes it, with the mode and the opacity (percent) set."""
        block = self._defaults()
        struct.pack_into("<d", block, MODE_VALUE_AT, float(mode))
        struct.pack_into("<d", block, OPACITY_VALUE_AT, float(opacity))
        return block

    def process(self, dst, first, second, width, height, block):
        """Process on buffers of width x height pixels of 4 bytes, given by address."""
        self._process(self._object, dst, first, second, width, height, block)

    def __del__(self):
        release, plugin = getattr(self, "_release", None), getattr(self, "_object", None)
        if release is not None and plugin:
            release(plugin)
            self._object = None


_plugins = {}
_plugins_lock = threading.Lock()


def load(path=None):
    """The plug-in at `path` (default: ours), loaded once per process and shared."""
    path = default_plugin_path() if path is None else os.fspath(path)
    key = os.path.realpath(path)
    with _plugins_lock:
        plugin = _plugins.get(key)
        if plugin is None:
            plugin = _plugins[key] = Plugin(path)
        return plugin
