"""Celery is optional: its worker streams are recognised where Celery is
installed, and the runtime never imports it."""

import subprocess
import sys
import textwrap

import pytest

from ostrel_core.capture import OstrelCaptureManager


def run_python(code):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    return res.stdout


def test_importing_the_runtime_imports_no_celery():
    out = run_python("""
        import sys
        import ostrel_core.capture.tindrel, ostrel_core.executors.component_executor, ostrel_core.components
        from ostrel_core.capture import OstrelCaptureManager
        manager = OstrelCaptureManager()
        captured = []
        manager.wrap_methods(captured, send_to_front=False, verbose=False)
        print("x")
        sys.stderr.write("y")
        manager.unwrap_methods()
        print([r.name for r in captured], sorted(m for m in sys.modules if m.split(".")[0] == "celery"))
    """)
    assert out == "['stdout', 'stdout', 'stderr'] []\n"


def test_capture_works_where_celery_cannot_be_imported():
    out = run_python("""
        import sys

        class NoCelery:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "celery":
                    raise ImportError("no celery here")

        sys.meta_path.insert(0, NoCelery())
        from ostrel_core.capture import OstrelCaptureManager
        manager = OstrelCaptureManager()
        captured = []
        manager.wrap_methods(captured, send_to_front=False, verbose=False)
        sys.stderr.write("y")
        manager.unwrap_methods()
        print([(r.name, r.text) for r in captured])
    """)
    assert out == "[('stderr', 'y')]\n"


def test_a_celery_logging_proxy_counts_as_standard_output(monkeypatch):
    log = pytest.importorskip("celery.utils.log")
    from ipykernel.iostream import OutStream

    class KernelProxy(log.LoggingProxy, OutStream):
        """A proxy that is also a kernel stream named like standard error."""

        name = "stderr"

        def __init__(self):  # neither base's set-up: only the stream's kind matters here
            pass

    captured = []
    monkeypatch.setattr(sys, "stderr", KernelProxy())
    manager = OstrelCaptureManager()
    manager.wrap_methods(captured, send_to_front=False, verbose=False)
    try:
        sys.stderr.write("y")
    finally:
        manager.unwrap_methods()
    assert [(r.name, r.text) for r in captured] == [("stdout", "y")]
