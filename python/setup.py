"""The package's build: the C loop of veltrane.blend, and the plug-in shipped inside the package.

The plug-in (with the libraries it loads from its own folder) is, in this order: the library that
VELTRANE_PLUGIN names; or the `veltrane` target of this repository, configured and built with
CMake in build/python-plugin beside this folder (the compiler launchers of
CMAKE_C(XX)_COMPILER_LAUNCHER apply). Without either, the build stops and says so.
"""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
LIBRARY = "libveltrane.so"
# What the native plug-in loads from its own folder ($ORIGIN): the GDI layer that its label draws
# through.
COMPANIONS = ["libveltrane_gdi.so"]


def plugin_library():
    named = os.environ.get("VELTRANE_PLUGIN")
    if named:
        # pip runs this in the package's folder; a relative name is meant from where pip ran.
        path = Path(os.environ.get("PWD", ".")) / named
        if not path.is_file():
            raise SystemExit(f"VELTRANE_PLUGIN={named}: no such file")
        return path
    repository = HERE.parent
    if not (repository / "plugin" / "veltrane.def").is_file():
        raise SystemExit("veltrane: this folder is not inside the Veltrane repository; set "
                         "VELTRANE_PLUGIN to a built " + LIBRARY)
    build = repository / "build" / "python-plugin"
    if shutil.which("cmake") is None:
        raise SystemExit("veltrane: cmake is needed to build the plug-in (scripts/setup "
                         "installs it), or set VELTRANE_PLUGIN to a built " + LIBRARY)
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    if not (build / "CMakeCache.txt").is_file():
        subprocess.run(["cmake", "-S", str(repository), "-B", str(build), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"], check=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "veltrane", "-j2"], check=True)
    return build / "bin" / LIBRARY


class BuildWithPlugin(build_py):
    def run(self):
        super().run()
        folder = Path(self.build_lib) / "veltrane"
        folder.mkdir(parents=True, exist_ok=True)
        library = plugin_library()
        shutil.copyfile(library, folder / LIBRARY)
        for name in COMPANIONS:
            if (library.parent / name).is_file():
                shutil.copyfile(library.parent / name, folder / name)


setup(
    ext_modules=[Extension("veltrane._pixels", ["veltrane/_pixels.c"])],
    cmdclass={"build_py": BuildWithPlugin},
)
