"""Lazy re-exports for package modules.

Several package modules make names of their compiled submodules available under
the package's own name. Importing those submodules eagerly would make every
import of the package depend on the compiled modules and would create import
cycles (a compiled module importing a name from its own parent package while
that package is still being initialised). Instead, a package declares its
re-exports here and they are imported on first attribute access (PEP 562).
"""

import importlib
import sys
from typing import Callable, Dict, List, Tuple


def lazy_exports(
    package: str, exports: Dict[str, str]
) -> Tuple[Callable[[str], object], Callable[[], List[str]]]:
    """Build the module-level ``__getattr__`` and ``__dir__`` of ``package``.

    ``exports`` maps each exported name to the module that defines it, written
    relative to ``package`` (for example ``".tindrel"``). The first access to a
    name imports that module and caches the value in the package's namespace.
    A missing module raises the ``ImportError`` of its import.
    """

    def __getattr__(name: str) -> object:
        try:
            module_name = exports[name]
        except KeyError:
            raise AttributeError(
                f"module {package!r} has no attribute {name!r}"
            ) from None
        value = getattr(importlib.import_module(module_name, package), name)
        setattr(sys.modules[package], name, value)
        return value

    def __dir__() -> List[str]:
        return sorted(set(vars(sys.modules[package])) | set(exports))

    return __getattr__, __dir__
