"""Helpers shared by the benchmark scripts: timing, target lines, machine facts,
and a real IPython kernel driven through jupyter_client."""

import argparse
import json
import os
import platform
import queue
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULT_PREFIX = "BENCH_RESULT "

# tqdm (imported by optuna) warns about a missing notebook widget on import.
warnings.filterwarnings("ignore", message="IProgress not found")


def _in_place_build() -> bool:
    """True when the checkout's package holds its compiled modules (`tools/dev-build`)."""
    import glob

    return bool(glob.glob(os.path.join(ROOT, "ostrel_core", "components", "tamrel*.so")))


# With an in-place build, `python bench/<file>.py` from the checkout uses it (and
# so does a kernel started from here, through PYTHONPATH). Without one, the
# source tree would shadow the installed package with a package that lacks its
# compiled modules: the checkout stays off the path then, and the installed
# package is measured.
IN_PLACE = _in_place_build()
if IN_PLACE and ROOT not in sys.path:
    sys.path.insert(0, ROOT)


# -- timing ----------------------------------------------------------------------------------------------------


def median(values: List[float]) -> float:
    return statistics.median(values)


def percentile(values: List[float], q: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    index = min(len(ordered) - 1, max(0, int(round(q / 100.0 * (len(ordered) - 1)))))
    return ordered[index]


def fmt_time(seconds: float) -> str:
    if seconds != seconds:  # NaN
        return "n/a"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def profiled(fn: Callable[[], Any], interval: float = 0.0005, show_all: bool = False) -> str:
    """Run `fn` under pyinstrument and return the profile as plain text."""
    from pyinstrument import Profiler

    profiler = Profiler(interval=interval)
    profiler.start()
    try:
        fn()
    finally:
        profiler.stop()
    return profiler.output_text(unicode=False, color=False, show_all=show_all)


# -- options ---------------------------------------------------------------------------------------------------


def arg_parser(doc: str, quick_help: str, reps_help: Optional[str] = "repetitions",
               profile_help: Optional[str] = None) -> argparse.ArgumentParser:
    """The options the benchmarks share: --quick, --reps N (unless `reps_help` is None) and --profile
    (when `profile_help` is given). A benchmark adds its own options to the parser."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help=quick_help)
    if reps_help is not None:
        parser.add_argument("--reps", type=int, default=None, help=reps_help)
    if profile_help is not None:
        parser.add_argument("--profile", action="store_true", help=profile_help)
    return parser


# -- reporting -------------------------------------------------------------------------------------------------


class Report:
    """Collects figures and target checks of one benchmark and prints them.

    Every line is printed as it is added; `finish` prints one machine-readable
    line that `bench/run_all.py` collects.
    """

    def __init__(self, name: str, title: str) -> None:
        self.name = name
        self.title = title
        self.figures: List[Dict[str, Any]] = []
        self.notes: List[str] = []
        print(f"== {title} ==", flush=True)

    def figure(self, label: str, value: str, target: Optional[str] = None, ok: Optional[bool] = None) -> None:
        verdict = None if ok is None else ("PASS" if ok else "MISS")
        line = f"  {label:<58} {value:>26}"
        if target is not None:
            line += f"   target {target:<12} {verdict}"
        print(line, flush=True)
        self.figures.append({"label": label, "value": value, "target": target, "verdict": verdict})

    def note(self, text: str) -> None:
        print(f"  note: {text}", flush=True)
        self.notes.append(text)

    def finish(self) -> None:
        print(RESULT_PREFIX + json.dumps({"name": self.name, "title": self.title,
                                          "figures": self.figures, "notes": self.notes}), flush=True)


def ratio(a: float, b: float) -> float:
    return a / b if b > 0 else float("inf")


# -- machine ---------------------------------------------------------------------------------------------------


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _memory() -> str:
    try:
        with open("/proc/meminfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    kib = int(line.split()[1])
                    return f"{kib / 1024 / 1024:.1f} GiB"
    except OSError:
        pass
    return "unknown"


def _version(dist: str) -> str:
    from importlib import metadata

    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "not installed"


KEY_PACKAGES = ["ipython", "ipykernel", "jupyter_client", "pyzmq", "pydantic", "cloudpickle", "diskcache",
                "numpy", "optuna", "requests", "PyYAML"]


def machine_info() -> Dict[str, str]:
    info = {
        "nproc": str(os.cpu_count()),
        "cpu": _cpu_model(),
        "memory": _memory(),
        "kernel": platform.release(),
        "python": platform.python_version() + " (" + platform.python_implementation() + ")",
    }
    try:
        info["nproc"] = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    for dist in KEY_PACKAGES:
        info[dist] = _version(dist)
    return info


# -- a real kernel ---------------------------------------------------------------------------------------------


class Kernel:
    """An ipykernel started through jupyter_client (with the checkout on its path when it is built in place).

    `run` executes code and returns the text it printed on stdout, raising when
    the cell fails. IOPub is drained by `run`, so the kernel never waits on a
    slow client.
    """

    def __init__(self, startup_timeout: float = 60) -> None:
        from jupyter_client.manager import KernelManager

        env = dict(os.environ)
        if IN_PLACE:
            env["PYTHONPATH"] = ROOT + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        # The kernel's own stderr (start-up warnings, crashes) goes to a file,
        # named when a cell fails.
        self.stderr_file = tempfile.NamedTemporaryFile(prefix="bench-kernel-", suffix=".log", delete=False)
        self.km = KernelManager(kernel_name="python3")
        # The kernel's working directory is on its path: the checkout only when
        # its build is to be used.
        cwd = ROOT if IN_PLACE else tempfile.gettempdir()
        self.km.start_kernel(env=env, cwd=cwd, stderr=self.stderr_file)
        self.kc = self.km.client()
        self.kc.start_channels()
        self.kc.wait_for_ready(timeout=startup_timeout)

    def run(self, code: str, timeout: float = 600) -> Tuple[str, Dict[str, Any]]:
        """Run `code`; returns (stdout text, counts of IOPub messages by type and the client-side time).

        The counts also hold, under "_display_stdout", the stdout text that came as
        display data ("application/vnd.jupyter.stdout"), joined in order."""
        start = time.perf_counter()
        msg_id = self.kc.execute(code, store_history=False)
        out: List[str] = []
        shown: List[str] = []
        counts: Dict[str, Any] = {}
        error = None
        deadline = start + timeout
        idle_at = None
        while True:
            remaining = deadline - time.perf_counter()
            if remaining <= 0:
                raise TimeoutError(f"kernel did not finish within {timeout} s")
            try:
                msg = self.kc.get_iopub_msg(timeout=remaining)
            except queue.Empty:
                continue
            if msg.get("parent_header", {}).get("msg_id") != msg_id:
                continue
            kind = msg["msg_type"]
            counts[kind] = counts.get(kind, 0) + 1
            content = msg["content"]
            if kind == "stream" and content.get("name") == "stdout":
                out.append(content["text"])
            elif kind == "display_data" and "application/vnd.jupyter.stdout" in content.get("data", {}):
                shown.append(content["data"]["application/vnd.jupyter.stdout"])
            elif kind == "error":
                error = "\n".join(content.get("traceback", [])) or content.get("evalue")
            elif kind == "status" and content.get("execution_state") == "idle":
                idle_at = time.perf_counter()
                break
        counts["_client_seconds"] = idle_at - start
        counts["_display_stdout"] = "".join(shown)
        reply = self.kc.get_shell_msg(timeout=timeout)
        if error is not None or reply["content"].get("status") != "ok":
            raise RuntimeError(f"kernel cell failed (kernel stderr: {self.stderr_file.name}):\n{error}")
        return "".join(out), counts

    def run_json(self, code: str, timeout: float = 600) -> Any:
        """Run `code`, whose last printed line is JSON, and return that value."""
        text, _ = self.run(code, timeout)
        lines = [line for line in text.splitlines() if line.strip()]
        return json.loads(lines[-1])

    def close(self) -> None:
        try:
            self.kc.stop_channels()
        finally:
            self.km.shutdown_kernel(now=True)
            self.stderr_file.close()
            try:
                os.unlink(self.stderr_file.name)
            except OSError:
                pass
