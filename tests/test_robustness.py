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


# Objects whose special methods change the container that native code is
# walking: the first time one of them runs (once armed), it clears, grows or
# replaces its `box`, then answers like `value`. Each case builds its objects,
# then `run()` is called once per change, armed. The switches live in the sys
# module, so that copies made by cloudpickle obey them too.
HOSTILE = textwrap.dedent(r'''
    import sys, types

    def change(box):
        import sys  # a kernel app made in the process may take the place of __main__
        how = sys.hostile.how
        if isinstance(box, list):
            if how == "clear":
                box.clear()
            elif how == "grow":
                box.extend(f"grown {i}" for i in range(2000))
            else:
                box[:] = [f"new {i}" for i in range(len(box) + 1)]
        else:
            if how == "clear":
                box.clear()
            elif how == "grow":
                box.update((f"grown{i}", f"{i}") for i in range(2000))
            else:
                n = len(box)
                box.clear()
                box.update((f"new{i}", f"{i}") for i in range(n + 1))
        # Fill what was freed, so that a read of it shows.
        sys.junk = [bytearray(40) for _ in range(3000)]

    sys.hostile = types.SimpleNamespace(armed=False, how="clear", change=change)

    def acting(answer):  # a special method that acts, then answers from the value
        def method(self, *args):
            self.act()
            return answer(self.value, *args)
        return method

    class Hostile:
        def __init__(self, value, box=None):
            self.value, self.box, self.done = value, box, False
        def act(self):
            import sys
            switches = sys.hostile
            if switches.armed and not self.done and self.box is not None:
                self.done = True
                switches.change(self.box)
        __str__, __repr__, __float__, __bool__, __hash__ = map(acting, (str, repr, float, bool, hash))
        __int__ = __index__ = acting(int)
        __eq__ = acting(lambda value, other: value == other)
        __getitem__ = acting(lambda value, key: value[key])
        __add__ = acting(lambda value, other: str(value) + other)
        __radd__ = acting(lambda value, other: other + str(value))

    class HostilePickle(Hostile):  # pickled, it changes its box
        def __reduce__(self):
            self.act()
            return (str, (str(self.value),))

    class HostileStr(str):
        box = None
        done = False
        act = Hostile.act
        def split(self, *args, **kwargs):
            self.act()
            parts = [HostileStr(p) for p in str.split(self, *args, **kwargs)]
            for p in parts:
                p.box = parts
            return parts
        def strip(self, *args):
            self.act()
            return str.strip(self, *args)
        def __eq__(self, other):
            self.act()
            return str.__eq__(self, other)
        __hash__ = str.__hash__
        def __add__(self, other):
            self.act()
            return str.__add__(self, other)
        def __radd__(self, other):
            self.act()
            return other + str(self)

    def hostile_str(text, box):
        s = HostileStr(text)
        s.box = box
        return s

    def construct(cls, **fields):  # a model made without validation
        return cls.model_construct(**fields) if hasattr(cls, "model_construct") else cls.construct(**fields)
''')

HOSTILE_CASES = {
    # A bound's __float__ changes the parameters being walked.
    "grid search parameters": """
from ostrel_core.parameters_optimizer.optimizers import OstrelHPOptimizer
p = {}
for i in range(8):
    p[f"p{i}"] = {"low": Hostile(0, p), "high": 1, "interval": Hostile(0.25, p)}
def run():
    OstrelHPOptimizer("GridSearch", ["minimize"], parameters=p)
""",
    "optimizer directions": """
from ostrel_core.parameters_optimizer.optimizers import OstrelHPOptimizer
d = []
d.extend(Hostile(i % 2, d) for i in range(8))
def run():
    OstrelHPOptimizer("RandomSearch", d)
""",
    "live logger trial values": """
from ostrel_core.parameters_optimizer.callbacks import OstrelHPOLiveLoggerCallback
values = []
values.extend(Hostile(1.5, values) for _ in range(8))
trial = types.SimpleNamespace(values=values, number=0, params={"a": 1})
study = types.SimpleNamespace(get_trials=lambda deepcopy: [trial], stop=lambda: None)
sink = types.SimpleNamespace(post=lambda *a, **k: None)
def run():
    OstrelHPOLiveLoggerCallback(sink)(study, trial)
""",
    "shell run: module statements and inputs": """
from IPython.core.interactiveshell import InteractiveShell
from ostrel_core.executors.component_executor import execute_in_shell
ms, inputs = {}, {}
for i in range(8):
    ms[Hostile(f"m{i}", ms)] = Hostile(str(i), ms)
    inputs[f"i{i}"] = Hostile(i, inputs)
request = types.SimpleNamespace(cell_code="x = 1", module_statements=ms, non_module_inputs=inputs, parameters={},
                                credentials={})
def run():
    execute_in_shell(InteractiveShell.instance(), request, False, False, {"component_id": "c", "component_name": "n"})
""",
    "process run: module statements": """
import cloudpickle
from ostrel_core.executors.component_executor import execute_in_process
ms = {}
for i in range(8):
    ms[Hostile(f"m{i}", ms)] = Hostile(str(i), ms)
request = cloudpickle.dumps(types.SimpleNamespace(cell_code="x = 1", module_statements=ms, non_module_inputs={},
                                                  parameters={}, credentials={}))
def run():
    execute_in_process(0, request, False, False, {"component_id": "c", "component_name": "n"})
""",
    "status callback headers and payloads": """
from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
cb = OstrelPipelineCallback("http://127.0.0.1:9/x", header="a=1; b=2", cookie="c=3; d=4", timeout=1)
for box in (cb._headers, cb._cookies):
    for i in range(8):
        box[Hostile(f"k{i}", box)] = Hostile(f"v{i}", box)
def run():
    try:
        cb.header
    finally:
        try:
            cb.cookie
        finally:
            cb.post(types.SimpleNamespace(procedure=Hostile("p", cb._pending), status=Hostile("s", cb._pending)))
            cb.join()
""",
    "captured record text": """
from ostrel_core.misc.models import OstrelCapturedModel
pieces = []
record = construct(OstrelCapturedModel, type="stream", name="stdout", text=hostile_str("a\\nb\\nc\\nd", pieces))
def run():
    record.to_ipynb_output()
""",
    "pipeline error lines": """
from ostrel_core.misc import OstrelPipelineError
stb = []
stb.extend(hostile_str(f"line {i}", stb) for i in range(12))
shell = types.SimpleNamespace(InteractiveTB=types.SimpleNamespace(structured_traceback=lambda *a: stb))
def run():
    try:
        try:
            raise ValueError("cause")
        except ValueError as cause:
            raise OstrelPipelineError(ipython_shell=shell) from cause
    except OstrelPipelineError as e:
        e._render_traceback_()
""",
    "component inputs": """
from IPython.core.interactiveshell import InteractiveShell
from ostrel_core.components import OstrelComponentCodeCell
comp = OstrelComponentCodeCell("6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", "n", "x = 1", None, InteractiveShell.instance())
ms = {}
for i in range(8):
    ms[Hostile(f"m{i}", ms)] = Hostile(str(i), ms)
def run():
    comp.execute(module_statements=ms, send_to_front=False)
""",
    "component parents from a model": """
from ostrel_core.components import OstrelComponentCodeCell
parents = []
parents.extend(Hostile({"id": f"i{i}", "name": f"n{i}"}, parents) for i in range(8))
model = types.SimpleNamespace(identifier="6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", name="n", code="x = 1", metadata=None,
                              execution_status="invalid", parents=parents, diskcache_dir=None,
                              diskcache_status="uncached", imports=None, inputs=None, outputs=None, summary=None,
                              captured=None)
def run():
    OstrelComponentCodeCell.from_model(model)
""",
    "component outputs and their disk cache": """
from IPython.core.interactiveshell import InteractiveShell
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelComponentMetadataModel
comp = OstrelComponentCodeCell("6b1e3b5c-2f0a-4c4e-9a57-0c3d1e2f4a5b", "n", "x = 1",
                               OstrelComponentMetadataModel(diskcache=True), InteractiveShell.instance())
ms, outs, kept = {}, {}, {}
for i in range(8):
    ms[Hostile(f"m{i}", ms)] = hostile_str(str(i), ms)
    outs[Hostile(f"o{i}", outs)] = i
    kept[f"k{i}"] = HostilePickle(i, kept)
def cache(module_statements, outputs):
    return types.SimpleNamespace(exception_msg=None, module_statements=module_statements, non_module_outputs=outputs,
                                 last_output=None, captured=[], outputs_summary=None)
def run():
    comp.load_memory_cache(cache(ms, outs))
    try:
        comp.outputs
    finally:
        comp.load_memory_cache(cache({}, kept))
        comp.write_diskcache(sys.argv[1])
""",
    # A key's own code (str() of a str subclass, its __eq__) changes the dict
    # whose items are being unpacked as keyword arguments.
    "captured record from a dict": """
from ostrel_core.misc.models import OstrelCapturedModel
class Key(HostileStr):
    def __str__(self):
        self.act()
        return str.__str__(self)
    __hash__ = str.__hash__
d = {}
for key, value in (("type", "stream"), ("name", "stdout"), ("text", "a\\nb")):
    key = Key(key)
    key.box = d
    d[key] = (value + " ")[:-1]  # held by the dict alone
def run():
    OstrelCapturedModel.from_ostrel_dict(d)
""",
    "keywords passed on": """
from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
from ostrel_core.common.mixins import LoggingMixin
from ostrel_core.parameters_optimizer.callbacks.nimvoss import _post_report
class Base:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
class Logged(LoggingMixin, Base):
    pass
class Quiet(OstrelPipelineCallback):
    def post(self, data):
        pass
sink = Quiet("http://127.0.0.1:9/x")
sink.close()
kw = {}
for i in range(8):
    kw[hostile_str(f"k{i}", kw)] = (f"v{i}" + " ")[:-1]
def run():
    try:
        Logged(**kw)
    finally:
        _post_report(sink, dict, **kw)
""",
    "capture context and echoed text": """
from ostrel_core.capture import OstrelCaptureManager
mgr = OstrelCaptureManager(metadata={"component_name": "n"})
def run():
    mgr.wrap_methods([], send_to_front=False, verbose=True)
    try:
        flags = mgr._send_to_front_list
        flags.append(Hostile(False, mgr._verbose_list))
        mgr._verbose_list.append(Hostile(True, flags))
        sys.stdout.write("a\\nb\\n")
    finally:
        mgr.unwrap_methods()
""",
}

HOSTILE_DRIVER = """
for how in ("clear", "grow", "replace"):
    sys.hostile.armed, sys.hostile.how = False, how
    ns = dict(globals())
    exec(CASE, ns)
    print(how, end=": ", flush=True)
    sys.hostile.armed = True
    try:
        ns["run"]()
    except Exception as e:
        print("raised", type(e).__name__, flush=True)
    else:
        print("returned", flush=True)
    sys.hostile.armed = False
print("done", flush=True)
"""


@pytest.mark.parametrize("case", list(HOSTILE_CASES))
def test_hostile_containers_never_crash(case, tmp_path):
    # Exception or result for each change, never a signal.
    code = HOSTILE + f"CASE = {HOSTILE_CASES[case]!r}\n" + HOSTILE_DRIVER
    env = dict(os.environ, PYTHONPATH=ROOT)
    res = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code, str(tmp_path / "cache")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=240, env=env)
    assert res.returncode == 0, f"{case} exited with {res.returncode}:\n{res.stdout}\n{res.stderr[-3000:]}"
    assert res.stdout.rstrip().endswith("done"), res.stdout + res.stderr[-3000:]
