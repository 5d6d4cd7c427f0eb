"""Every public callable of every compiled module, given wrong types, None or
huge inputs, raises a Python exception or returns: it never crashes the
process. Each module is exercised in a child process so that a crash shows as
a signal instead of taking the test run down."""
import os
import subprocess
import sys
import textwrap

import pytest

from test_native import MODULES, PKG_DIR, module_name

ROOT = os.path.dirname(PKG_DIR)


# Callables that start kernels, processes or network work on purpose; their
# argument handling is covered by their own tests.
SKIP = {
    "execute_in_shell", "execute_in_process", "__del__", "optimize", "start", "run", "join",
    "write_diskcache", "execute", "execute_async", "_write_diskcache",
}

DRIVER = textwrap.dedent(r"""
    import importlib, inspect, itertools, sys, warnings
    warnings.simplefilter("ignore")
    mod = importlib.import_module(sys.argv[1])
    skip = set(sys.argv[2].split(","))
    bad = [None, 0, -1, 2 ** 200, 1.5, float("nan"), "", "x" * 1_000_000, b"\x00" * 1000, [], {}, [None],
           {"a": None}, object(), ("t",)]

    def callables():
        for name, obj in vars(mod).items():
            if getattr(obj, "__module__", None) != mod.__name__ or name.startswith("__"):
                continue
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    if attr in skip:
                        continue
                    if isinstance(member, (classmethod, staticmethod)):
                        yield f"{name}.{attr}", getattr(obj, attr)
                    elif isinstance(member, property):
                        for acc in (member.fget, member.fset):
                            if acc is not None and type(acc).__name__ == "native_function":
                                yield f"{name}.{attr}", acc
                    elif type(member).__name__ == "native_function":
                        yield f"{name}.{attr}", member
            elif callable(obj) and name not in skip:
                yield name, obj

    count = 0
    for label, fn in callables():
        try:
            n = len(inspect.signature(fn).parameters)
        except (TypeError, ValueError):
            n = 2
        for arity in range(0, min(n, 3) + 1):
            for args in itertools.product(bad, repeat=arity) if arity <= 1 else zip(*(bad,) * arity):
                try:
                    fn(*args)
                except BaseException:
                    pass
                count += 1
    print("calls", count)
""")


@pytest.mark.parametrize("module", [module_name(path) for path in MODULES])
def test_bad_inputs_never_crash(module, tmp_path):
    env = dict(os.environ, PYTHONPATH=ROOT)
    res = subprocess.run([sys.executable, "-c", DRIVER, module, ",".join(sorted(SKIP))], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300, env=env)
    assert res.returncode == 0, f"{module} exited with {res.returncode}:\n{res.stderr[-3000:]}"
    assert res.stdout.startswith("calls ")
