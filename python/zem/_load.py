"""Loads the extension module _zem that fits the process.

The module (and the client library, the host layer and the reader plugin it loads) is
built against a VTK. Inside ParaView's Python (pvpython, pvbatch, the GUI's Python
shell) ParaView's own VTK is already loaded, and a module built against another VTK
would share its symbols and crash; there the package loads the copy of the module built
against ParaView's VTK, which the ParaView build puts beside the ParaView plugin. Where
that copy is missing, the import fails with an ImportError that says how to get it.

Where the copy is looked for: $ZEM_PARAVIEW_MODULE (the module's file), then every
directory named in the file _paraview.txt beside this one (one a line; relative ones are
taken from this directory), which the build writes.
"""

from __future__ import annotations

import glob
import importlib.machinery
import importlib.util
import os
import re
import sys
from types import ModuleType
from typing import List, Optional

_HERE = os.path.dirname(os.path.abspath(__file__))
_PARAVIEW_VTK = re.compile(r"/libvtkCommonCore-pv[0-9.]+\.so")


def in_paraview() -> bool:
    """Whether ParaView's VTK is loaded in this process."""
    try:
        with open("/proc/self/maps") as maps:
            return any(_PARAVIEW_VTK.search(line) for line in maps)
    except OSError:
        return "paraview" in sys.modules


def _is_paraview_copy() -> bool:
    """Whether this package is the copy built for ParaView (the build marks it)."""
    return os.path.exists(os.path.join(_HERE, "_paraview_build"))


def _candidates() -> List[str]:
    out = []
    env = os.environ.get("ZEM_PARAVIEW_MODULE")
    if env:
        out.append(env)
    listing = os.path.join(_HERE, "_paraview.txt")
    if os.path.exists(listing):
        with open(listing) as f:
            for line in f:
                d = line.strip()
                if d and not d.startswith("#"):
                    d = os.path.normpath(os.path.join(_HERE, d))
                    suffixes = importlib.machinery.EXTENSION_SUFFIXES
                    for s in suffixes:
                        out.extend(sorted(glob.glob(os.path.join(d, "_zem" + s))))
    return out


def _load_file(path: str) -> ModuleType:
    loader = importlib.machinery.ExtensionFileLoader("zem._zem", path)
    spec = importlib.util.spec_from_file_location("zem._zem", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules["zem._zem"] = module
    loader.exec_module(module)
    return module


def load_extension() -> ModuleType:
    """The extension module for this process (see the module's documentation)."""
    if not in_paraview() or _is_paraview_copy():
        from . import _zem
        return _zem
    found: Optional[str] = next((p for p in _candidates() if os.path.isfile(p)), None)
    if found is None:
        raise ImportError(
            "zem: this Python runs inside ParaView, whose own VTK is loaded, and this zem "
            "package (%s) is built against another VTK, which would crash here. Build the "
            "ParaView plugin (configure with -DZEM_BUILD_PARAVIEW=ON); its build holds a zem "
            "package for ParaView's Python in <build>/paraview/lib/ZEMReader/python: put that "
            "first on PYTHONPATH, or set ZEM_PARAVIEW_MODULE to its _zem module." % _HERE)
    return _load_file(found)
