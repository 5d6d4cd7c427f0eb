"""OstrelForkingPickler: cloudpickle pickling plus the class-level reducer registry."""

import copyreg
import io
import os
import pickle
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

import ostrel_core
from ostrel_core.common.pickler import OstrelForkingPickler

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(ostrel_core.__file__)))


@pytest.fixture(autouse=True)
def clean_registry():
    saved = dict(OstrelForkingPickler._extra_reducers)
    yield
    OstrelForkingPickler._extra_reducers.clear()
    OstrelForkingPickler._extra_reducers.update(saved)


def dumps(obj, cls=OstrelForkingPickler, *args, **kwargs):
    buf = io.BytesIO()
    cls(buf, *args, **kwargs).dump(obj)
    return buf.getvalue()


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


def test_pickles_load_in_another_process(tmp_path):
    factor = 3

    def scale(v):  # a closure: only cloudpickle can pickle it by value
        return v * factor

    class Local:  # defined in a function: pickled by value too
        def __init__(self):
            self.items = [1, 2]

        def total(self):
            return sum(self.items)

    payload = {"fn": scale, "lam": lambda s: s.upper(), "obj": Local(), "data": [1.5, None, "\u00e9"]}
    path = tmp_path / "payload.pkl"
    path.write_bytes(dumps(payload))
    code = textwrap.dedent("""
        import pickle, sys
        with open(sys.argv[1], "rb") as f:
            p = pickle.load(f)
        assert p["fn"](2) == 6
        assert p["lam"]("ab") == "AB"
        assert p["obj"].total() == 3
        assert p["data"] == [1.5, None, "\\u00e9"]
        print("ok")
    """)
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run(
        [sys.executable, "-c", code, str(path)], cwd=str(tmp_path), env=env,
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_output_matches_cloudpickle_after_registration():
    obj = {"point": Point(1, 2), "f": lambda: 1}
    calls = []

    def reduce_point(p):
        calls.append(p)
        return (Point, (0, 0))

    assert OstrelForkingPickler.register(Point, reduce_point) is None
    assert OstrelForkingPickler._extra_reducers == {Point: reduce_point}
    for protocol in (None, 4, pickle.HIGHEST_PROTOCOL):
        assert dumps(obj, OstrelForkingPickler, protocol) == dumps(obj, cloudpickle.Pickler, protocol)
    assert calls == []  # the registered reducer is not used for pickling
    assert Point not in copyreg.dispatch_table
    assert pickle.loads(dumps(obj))["point"].y == 2


def test_register_replaces_and_subclasses_share_the_map():
    class Sub(OstrelForkingPickler):
        pass

    Sub.register(Point, "first")
    Sub.register(type=Point, reduce="second")
    assert OstrelForkingPickler._extra_reducers == {Point: "second"}
    assert Sub._extra_reducers is OstrelForkingPickler._extra_reducers

    class Own(OstrelForkingPickler):
        _extra_reducers = {}

    Own.register(int, "own")
    assert Own._extra_reducers == {int: "own"} and int not in OstrelForkingPickler._extra_reducers
    # also reachable through an instance, as a class method
    OstrelForkingPickler(io.BytesIO()).register(str, "via instance")
    assert OstrelForkingPickler._extra_reducers[str] == "via instance"
    with pytest.raises(TypeError):
        OstrelForkingPickler.register(Point)
    with pytest.raises(TypeError):  # unhashable key
        OstrelForkingPickler.register([], "x")


def test_constructor_arguments_go_to_cloudpickle(monkeypatch):
    seen = []
    original = cloudpickle.Pickler.__init__

    def spy(self, file, protocol=None, buffer_callback=None):
        seen.append((protocol, buffer_callback))
        original(self, file, protocol=protocol, buffer_callback=buffer_callback)

    monkeypatch.setattr(cloudpickle.Pickler, "__init__", spy)
    callback = [].append
    OstrelForkingPickler(io.BytesIO())
    OstrelForkingPickler(io.BytesIO(), 5)
    OstrelForkingPickler(io.BytesIO(), 5, callback)
    OstrelForkingPickler(file=io.BytesIO(), buffer_callback=callback, protocol=5)
    assert seen == [(None, None), (5, None), (5, callback), (5, callback)]
    with pytest.raises(TypeError):
        OstrelForkingPickler(io.BytesIO(), 5, callback, "extra")
    with pytest.raises(TypeError):
        OstrelForkingPickler()


def test_out_of_band_buffers_reach_the_callback():
    pickle_buffer = pickle.PickleBuffer(bytearray(b"abc"))
    buffers = []
    data = dumps(pickle_buffer, OstrelForkingPickler, 5, buffers.append)
    assert len(buffers) == 1
    assert bytes(pickle.loads(data, buffers=buffers)) == b"abc"


def test_class_shape():
    assert issubclass(OstrelForkingPickler, cloudpickle.Pickler)
    assert OstrelForkingPickler.__doc__ == (
        "\n    Add a .register() method of multiprocessing.reduction.ForkingPickler by inheriting from "
        "cloudpickle.Pickler.\n    "
    )
    assert OstrelForkingPickler.register.__doc__ == "Register a reduce function for a type."
