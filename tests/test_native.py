"""Behaviour shared by every compiled module: initialisation guards, native
function objects and classes made through their metaclass."""
import glob
import inspect
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import textwrap

import cloudpickle
import pytest

import ostrel_core
from ostrel_core.misc.models.captured import OstrelCapturedModel

PKG_DIR = ostrel_core.__path__[0]
MODULES = sorted(glob.glob(os.path.join(PKG_DIR, "**", "*.so"), recursive=True))


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PKG_DIR))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env=env, cwd=tempfile.gettempdir())


def module_name(path):
    rel = os.path.relpath(path, os.path.dirname(PKG_DIR))
    return rel.split(".")[0].replace(os.sep, ".")


def test_every_module_exports_only_its_init():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    assert MODULES
    for path in MODULES:
        short = module_name(path).rsplit(".", 1)[1]
        out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == ["PyInit_" + short], path


def test_reimport_returns_same_module_and_reinit_is_refused():
    names = [module_name(p) for p in MODULES]
    res = run_python(f"""
        import ctypes, importlib, sys, types
        for name in {names!r}:
            short = name.rsplit('.', 1)[1]
            first = importlib.import_module(name)
            del sys.modules[name]
            again = importlib.import_module(name)
            assert again is first, name
            lib = ctypes.PyDLL(first.__file__)
            init = getattr(lib, 'PyInit_' + short)
            init.restype = ctypes.c_void_p
            exec_def = ctypes.pythonapi.PyModule_ExecDef
            exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
            exec_def.restype = ctypes.c_int
            try:
                exec_def(types.ModuleType(name), init())
            except RuntimeError as exc:
                expected = f"Module '{{short}}' has already been imported. Re-initialisation is not supported."
                assert str(exc) == expected, str(exc)
            else:
                raise AssertionError('re-initialisation accepted: ' + name)
        print('ok')
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"


def test_second_interpreter_is_refused():
    # The extension is loaded from its file, so that only its own guard (and
    # not a dependency's) meets the second interpreter. An interpreter that
    # shares the main one's GIL reaches the guard on every Python; one with a
    # GIL of its own (the default from 3.12 on) CPython refuses first, itself.
    path = [p for p in MODULES if module_name(p).endswith(".captured")][0]
    inner = "\n".join([
        "import importlib.util",
        "spec = importlib.util.spec_from_file_location('ostrel_core.misc.models.captured', %r)",
        "try:",
        "    importlib.util.module_from_spec(spec)",
        "except ImportError as exc:",
        "    print('refused:', exc)",
        "else:",
        "    print('loaded')",
    ]) % path
    res = run_python(f"""
        import sys
        import ostrel_core.misc.models.captured
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters

        def run(*args, **kwargs):
            interp = interpreters.create(*args, **kwargs)
            interpreters.run_string(interp, {inner!r})
            interpreters.destroy(interp)

        if sys.version_info >= (3, 13):
            run("legacy")
            run("isolated")
        elif sys.version_info >= (3, 12):
            run(isolated=False)
            run(isolated=True)
        else:
            run()
    """)
    assert res.returncode == 0, res.stderr
    shared, *own_gil = res.stdout.splitlines()
    assert shared == ("refused: Interpreter change detected - this module can only be loaded into one interpreter "
                      "per process.")
    assert len(own_gil) == (sys.version_info >= (3, 12)) and all(line.startswith("refused: ") for line in own_gil)


def test_native_functions_look_like_python_functions():
    fn = OstrelCapturedModel.__dict__["to_ipynb_output"]
    assert fn.__name__ == "to_ipynb_output"
    assert fn.__qualname__ == "OstrelCapturedModel.to_ipynb_output"
    assert fn.__module__ == "ostrel_core.misc.models.captured"
    assert fn.__doc__ == "Export to IPython Notebook cell output."
    assert fn.__annotations__ == {"return": "Dict[str, Any]"}
    assert str(inspect.signature(fn)) == "(self) -> 'Dict[str, Any]'"
    # Binds as a method, and class methods bind to the class.
    record = OstrelCapturedModel(type="stream", name="stdout", text="x")
    assert inspect.ismethod(record.to_ipynb_output) and record.to_ipynb_output.__self__ is record
    assert OstrelCapturedModel.from_ipynb_output.__self__ is OstrelCapturedModel
    assert str(inspect.signature(OstrelCapturedModel.from_ipynb_output)) == (
        "(output_obj: 'Dict[str, Any]') -> \"'OstrelCapturedModel'\"")
    # Pickles by reference, with the standard pickler and with cloudpickle.
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert cloudpickle.loads(cloudpickle.dumps(fn)) is fn
    # Instance attributes can be set like on Python functions.
    fn.custom_marker = 1
    assert fn.__dict__["custom_marker"] == 1
    del fn.custom_marker


@pytest.mark.parametrize("call, error", [
    (lambda: OstrelCapturedModel.from_ipynb_output(), "missing 1 required positional argument: 'output_obj'"),
    (lambda: OstrelCapturedModel.from_ipynb_output({}, {}), "takes 2 positional arguments but 3 were given"),
    (lambda: OstrelCapturedModel.from_ipynb_output({}, output_obj={}), "got multiple values for argument"),
    (lambda: OstrelCapturedModel.from_ipynb_output(other={}), "got an unexpected keyword argument 'other'"),
    (lambda: OstrelCapturedModel.from_ipynb_output(output_obj=None), "Argument 'output_obj' must be dict"),
])
def test_call_errors_are_python_errors(call, error):
    with pytest.raises(TypeError, match=error):
        call()


def test_classes_are_ordinary_python_classes():
    assert OstrelCapturedModel.__module__ == "ostrel_core.misc.models.captured"
    assert OstrelCapturedModel.__qualname__ == "OstrelCapturedModel"
    assert OstrelCapturedModel.__annotations__["text"] == "Optional[str]"

    class Sub(OstrelCapturedModel):
        extra: int = 0

    sub = Sub(type="stream", name="stdout", text="a\n", extra=3)
    assert sub.to_ipynb_output()["text"] == ["a\n", ""]
    assert sub.extra == 3


def test_with_block_exits_on_an_exception_without_traceback():
    # bool() of a NumPy array raises from C code, so the error has no
    # traceback yet when the native with-block hands it to __exit__: the lock
    # must still be released and the error itself must reach the caller.
    import threading

    import numpy as np

    from ostrel_core.ipython.olbrin import OstrelDisplayRouter

    router = OstrelDisplayRouter()
    lock = threading.Lock()
    router._state_lock = lock
    router._closed = np.array([1, 2])
    with pytest.raises(ValueError, match="truth value of an array"):
        router.run()  # the router's loop, on this thread
    assert not lock.locked()
    router._closed = False
    router.close()


def test_one_native_function_type_for_every_module():
    # Whichever module is imported first, the functions of all of them share
    # one type.
    names = [module_name(p) for p in MODULES]
    for order in (names, names[::-1]):
        res = run_python(f"""
            import importlib
            types = set()
            for name in {order!r}:
                mod = importlib.import_module(name)
                members = [m for c in vars(mod).values() if isinstance(c, type) and c.__module__ == name
                           for m in vars(c).values()]
                for value in list(vars(mod).values()) + members:
                    fn = value.fget if isinstance(value, property) else getattr(value, "__func__", value)
                    if type(fn).__name__ == "native_function":
                        types.add(type(fn))
            print(len(types))
        """)
        assert res.returncode == 0, res.stderr
        assert res.stdout.strip() == "1"


@pytest.mark.parametrize("cls, prop, attr", [
    ("ostrel_core.callbacks.sorvath.OstrelPipelineCallback", "headers", "_headers"),
    ("ostrel_core.callbacks.sorvath.OstrelPipelineCallback", "cookies", "_cookies"),
    ("ostrel_core.parameters_optimizer.optimizers.vastrom.OstrelHPOptimizer", "best_trials", "_best_trials"),
])
def test_property_getter_given_a_non_instance_raises_type_error(cls, prop, attr):
    import importlib

    module, name = cls.rsplit(".", 1)
    getter = getattr(getattr(importlib.import_module(module), name), prop).fget
    stranger = type("Stranger", (), {attr: 1})()
    with pytest.raises(TypeError, match="Expected dict, got int"):
        getter(stranger)


def test_a_signature_made_twice_at_once_is_kept_once():
    # Another request for the signature while the first one is being made (a
    # thread switch, here a re-entrant call): both get the one that is kept.
    res = run_python("""
        import inspect
        from ostrel_core.misc.models.captured import OstrelCapturedModel

        fn = OstrelCapturedModel.__dict__["to_ipynb_output"]
        made = inspect.Signature
        inner = []

        class Reentrant(made):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                if not inner:
                    inner.append(fn)  # no further re-entry
                    inner[0] = fn.__signature__

        inspect.Signature = Reentrant
        outer = fn.__signature__
        inspect.Signature = made
        print(outer is inner[0], fn.__signature__ is outer)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["True", "True"]
