"""Helpers for code text, module statements, encodings and the environment."""

import ast
import base64
import functools
import json
import re
import sys
from importlib import metadata
from types import ModuleType
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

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


def _import_statement(names: List[str]) -> str:
    """Statement text that imports the modules named, in order, and yields the last one."""
    calls = [f"__import__('importlib').import_module({name!r})" for name in names]
    if len(calls) == 1:
        return calls[0]
    return "(" + ", ".join(calls) + ")[-1]"


@functools.lru_cache(maxsize=1024)
def _statement_modules(text: str) -> Optional[Tuple[str, ...]]:
    """Names of the modules a statement made here imports, its own module last.

    None for any other text: statements from elsewhere are run as they are, and
    nothing is read from them.
    """
    try:
        tree = ast.parse(text, mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None
    names = [
        node.args[0].value
        for node in ast.walk(tree)
        if isinstance(node, ast.Call)
        and isinstance(node.func, ast.Attribute)
        and node.func.attr == "import_module"
        and len(node.args) == 1
        and isinstance(node.args[0], ast.Constant)
        and isinstance(node.args[0].value, str)
    ]
    if not names or _import_statement(names) != text:
        return None
    return tuple(names)


def _statements(body: List[ast.stmt]) -> Iterable[ast.AST]:
    """The statements of a body and of the bodies within them (expressions hold no imports)."""
    for node in body:
        yield node
        for field in ("body", "orelse", "finalbody", "handlers", "cases"):
            inner = getattr(node, field, None)
            if isinstance(inner, list):
                yield from _statements(inner)


def _imports_of(code: str) -> Tuple[str, ...]:
    """Dotted names of the modules that a cell's import statements name."""
    try:
        tree = ast.parse(code)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return ()
    names: List[str] = []
    for node in _statements(tree.body):
        if isinstance(node, ast.Import):
            names.extend(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.append(node.module)
            # `from a.b import c` imports a.b.c where c is a submodule.
            names.extend(f"{node.module}.{alias.name}" for alias in node.names if alias.name != "*")
    return tuple(names)


# A component's cell is run again and again: the imports of recent cells of
# ordinary size are kept.
_imports_of_remembered = functools.lru_cache(maxsize=256)(_imports_of)


def _imported_by(code: Any, modules: Iterable[str]) -> List[str]:
    """Dotted names of the submodules of `modules` that a cell's import statements imported."""
    if not isinstance(code, str) or "import" not in code:
        return []
    # Only a cell that names one of them with a dot, or imports from it, is read.
    if not any(f"{name}." in code or f"from {name} " in code for name in modules):
        return []
    names = _imports_of_remembered(code) if len(code) <= _REMEMBERED_CODE_LENGTH else _imports_of(code)
    # Only what the run imported (an import in a function never called did not).
    return [name for name in names if name in sys.modules]


def _outermost(names: Iterable[str]) -> List[str]:
    """The names sorted, without those that a longer one imports anyway (a.b for a.b.c)."""
    unique = sorted(set(names))
    return [name for name in unique if not any(other.startswith(name + ".") for other in unique)]


def convert_modules_to_statements(
    modules: Dict[str, ModuleType],
    code: Optional[str] = None,
    given: Optional[Dict[str, str]] = None,
) -> Dict[str, str]:
    """Map each name to an expression text that imports its module and yields it.

    The text uses nothing but the builtins. It can be run after ``name = `` or
    on its own, and evaluating it gives the module object back.

    ``code`` is the code of the run that left the modules bound, and ``given``
    the module statements that run was given. A module's text also imports the
    submodules of it that the code imported (``import xml.dom.minidom`` binds
    ``xml``) or that a given statement imports, so that its dotted names
    (``xml.dom.minidom``) resolve in a fresh process as they do here, and in the
    texts made from a later run's modules too.
    """
    if not isinstance(modules, dict):
        raise TypeError(f"modules must be dict, not {type(modules).__name__}")
    module_names = {name: _importable_name(module) for name, module in modules.items()}
    imported: List[str] = []
    if modules:
        imported = _imported_by(code, set(module_names.values()))
        if isinstance(given, dict):
            for text in list(given.values()):
                if isinstance(text, str):
                    imported.extend(_statement_modules(text) or ())
    statements = {}
    for name, module_name in module_names.items():
        prefix = module_name + "."
        submodules = _outermost(n for n in imported if n.startswith(prefix))
        statements[name] = _import_statement(submodules + [module_name])
    return statements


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
