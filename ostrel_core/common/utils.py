"""Helpers for code text, module statements, encodings and the environment."""

import base64
import functools
import json
import re
import sys
from importlib import metadata
from types import ModuleType
from typing import Any, Dict, Iterable, List, Optional, Union

# pip leaves these out of its freeze output unless asked for them.
_FREEZE_ALWAYS_SKIPPED = ("pip", "setuptools", "wheel", "distribute")


def format_code(code: str) -> str:
    """Turn cell text into plain Python that the shell runs.

    IPython syntax (magics, shell escapes, help queries) becomes the equivalent
    Python calls, so that the text can also be parsed with ``ast``. Python code
    is returned unchanged apart from a final line break.
    """
    if not isinstance(code, str):
        raise TypeError(f"code must be str, not {type(code).__name__}")
    if type(code) is str and len(code) <= _REMEMBERED_CODE_LENGTH:
        return _transform_remembered(code)
    return _transform(code)


def _transform(code: str) -> str:
    from IPython.core.inputtransformer2 import TransformerManager

    return TransformerManager().transform_cell(code)


# The transformation depends on the text alone, and a component formats the same
# cell text at every run: the results for recent texts of ordinary size are kept.
_REMEMBERED_CODE_LENGTH = 64 * 1024
_transform_remembered = functools.lru_cache(maxsize=256)(_transform)


def _importable_name(module: ModuleType) -> str:
    """Name under which ``module`` is found in ``sys.modules``."""
    name = getattr(module, "__name__", None)
    if isinstance(name, str) and sys.modules.get(name) is module:
        return name
    for key, value in list(sys.modules.items()):
        if value is module:
            return key
    if isinstance(name, str):
        return name
    raise ValueError(f"Module {module!r} has no name to import it by.")


def convert_modules_to_statements(modules: Dict[str, ModuleType]) -> Dict[str, str]:
    """Map each name to an expression text that imports its module and yields it.

    The text uses nothing but the builtins. It can be run after ``name = `` or
    on its own, and evaluating it gives the module object back.
    """
    if not isinstance(modules, dict):
        raise TypeError(f"modules must be dict, not {type(modules).__name__}")
    return {
        name: f"__import__('importlib').import_module({_importable_name(module)!r})"
        for name, module in modules.items()
    }


def b64encode(value: Union[str, Dict[str, Any]]) -> str:
    """Encode a name, or a dict as JSON text, in Base64.

    A dict is encoded with the standard alphabet so that readers can decode it
    with any Base64 decoder. A name is encoded with "," in place of "/": a name's
    encoding becomes part of Python function names and Kubernetes object names
    after percent-encoding, which keeps "/" but escapes ",".
    """
    if isinstance(value, dict):
        data = json.dumps(value, ensure_ascii=False).encode("utf-8")
        return base64.b64encode(data).decode("ascii")
    if isinstance(value, str):
        return base64.b64encode(value.encode("utf-8"), altchars=b"+,").decode("ascii")
    raise TypeError(f"value must be str or dict, not {type(value).__name__}")


def _canonical_name(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _is_editable(distribution: metadata.Distribution) -> bool:
    text = distribution.read_text("direct_url.json")
    if not text:
        return False
    try:
        return bool(json.loads(text).get("dir_info", {}).get("editable", False))
    except (ValueError, AttributeError):
        return False


def get_pip_freeze(
    exclude_editable: bool = False, skip: Optional[Iterable[str]] = None
) -> List[str]:
    """Requirement lines ("name==version") of the installed distributions.

    Like ``pip freeze``: pip's own tools are left out, and so are editable
    installs when ``exclude_editable`` is true and every distribution named in
    ``skip``. Lines are sorted by name; a distribution found twice on the path
    counts once, as the import system would find it.
    """
    skipped = {_canonical_name(name) for name in _FREEZE_ALWAYS_SKIPPED}
    skipped.update(_canonical_name(name) for name in (skip or ()))
    lines: Dict[str, str] = {}
    for distribution in metadata.distributions():
        name = distribution.metadata["Name"]
        if not name:
            continue
        key = _canonical_name(name)
        if key in skipped or key in lines:
            continue
        if exclude_editable and _is_editable(distribution):
            lines[key] = ""
            continue
        lines[key] = f"{name}=={distribution.version}"
    return [line for _, line in sorted(lines.items()) if line]


def get_python_version() -> str:
    """Python version of this interpreter as "major.minor", the tag of its container image."""
    return f"{sys.version_info.major}.{sys.version_info.minor}"


def format_with_black(code: str) -> str:
    """Format Python source with black's default style."""
    import black

    return black.format_str(code, mode=black.Mode())


def format_with_isort(code: str) -> str:
    """Sort the imports of Python source, compatible with black's style."""
    import isort

    return isort.code(code, profile="black")
