#!/usr/bin/env python3
"""A first run of ostrel_core: a small notebook pipeline, run headless in a real
IPython kernel.

The pipeline is in pipeline.py next to this script: four code cells with
parents, a parameter, a print, a display and a cell that fails on purpose. The
script starts an IPython kernel through jupyter_client and, in six steps:

  1. runs the pipeline synchronously in the kernel and shows the output that
     each component sends back over IOPub;
  2. runs it again in a fork process pool, its output arriving live through
     the display router;
  3. writes the components' disk caches from forked writers, saves their
     models, restarts the kernel and restores the pipeline from the models;
  4. runs the failing cell and shows how its failure is reported;
  5. exports the pipeline as an Argo Workflow (YAML) and as Python code (the
     failed cell is refused: its run recorded nothing to export);
  6. tunes the parameter with a few optimiser trials that report to a small
     status endpoint served by this script.

Usage:
    python examples/run_example.py [--out FOLDER]

The exported files are left in FOLDER (default ./ostrel-example-output/).
The exit status is 0 when every step did what it should, 1 otherwise.
"""

import argparse
import ast
import http.server
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from typing import Any, Callable, Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import ostrel_core
except ImportError:
    # Not installed: use the checkout this script belongs to, built in place.
    sys.path.insert(0, os.path.dirname(HERE))
    import ostrel_core

import pipeline as notebook  # noqa: E402  (pipeline.py beside this script)
from jupyter_client.kernelspec import KernelSpecManager  # noqa: E402
from jupyter_client.manager import KernelManager  # noqa: E402

# The ostrel_core package imported here. The kernel gets the directory that
# holds it on its PYTHONPATH, so that it runs the very same build.
PACKAGE_DIR = os.path.dirname(os.path.abspath(ostrel_core.__file__))
PACKAGE_PARENT = os.path.dirname(PACKAGE_DIR)

STEPS = 6
KERNEL_TIMEOUT = 60  # seconds, for starting the kernel and for each request
RUN_TIMEOUT = 20  # seconds, for each component run in the process pool
RESULT_MIME = "application/vnd.ostrel-example+json"
STDOUT_MIME = "application/vnd.jupyter.stdout"
STDERR_MIME = "application/vnd.jupyter.stderr"
ANSI = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]")

# Step 6: a grid over the parameter, one trial per value. The objective is the
# distance of the pipeline's total from TARGET_TOTAL.
TARGET_TOTAL = 100
FACTOR_GRID = {"low": 1, "high": 7, "interval": 1}
TRIALS = 6

COLOR = sys.stdout.isatty() and not os.environ.get("NO_COLOR")


class StepFailed(Exception):
    """A step did not do what it should; the message says what went wrong."""


# -- printing ------------------------------------------------------------------------------------


def say(text: str = "") -> None:
    print(text if COLOR else ANSI.sub("", text), flush=True)


def heading(step: int, title: str) -> None:
    say()
    say(f"[{step}/{STEPS}] {title}")


def short(value: Any, width: int = 70) -> str:
    text = value if isinstance(value, str) else repr(value)
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 3] + "..."


class OutputView:
    """Prints the IOPub messages of one kernel request as they arrive.

    Messages that carry a "component_id" in their metadata come from a
    component run: its printed text (sent as display data, so that the
    notebook can place it under the cell), its displays, its announcement and
    its result. Values that the example's own kernel code sends back are
    collected in `results`. Plain kernel output (IPython's copy of a
    component's prints, the pool workers' own standard output) is not shown
    unless `show_plain` is set; `announcements` False leaves out the
    components' run announcements.
    """

    def __init__(self, names: Dict[str, str], show_plain: bool = False, announcements: bool = True) -> None:
        self.names = names
        self.show_plain = show_plain
        self.announcements = announcements
        self.start = time.monotonic()
        self.results: List[Any] = []
        self.tagged = 0
        self.first_output: Optional[float] = None
        self._lines: Dict[tuple, str] = {}
        self._stderr: Dict[str, str] = {}

    def elapsed(self) -> float:
        return time.monotonic() - self.start

    def line(self, who: str, what: str, text: str) -> None:
        say(f"  +{self.elapsed():5.2f}s  {who:<7} {what:<8} {text}")

    def __call__(self, msg: Dict[str, Any]) -> None:
        kind, content = msg["msg_type"], msg["content"]
        data = content.get("data") or {}
        metadata = content.get("metadata")
        component_id = metadata.get("component_id") if isinstance(metadata, dict) else None
        if kind == "display_data" and RESULT_MIME in data:
            self.results.append(data[RESULT_MIME])
        elif component_id is None:
            self._plain(kind, content)
        else:
            self.tagged += 1
            self._component(self.names.get(component_id, component_id[:8]), kind, content, data)

    def _plain(self, kind: str, content: Dict[str, Any]) -> None:
        if kind == "error":
            # IPython's own report of an exception raised in a component run.
            self.line("kernel", "error", f"{content.get('ename')}: {short(content.get('evalue'))}")
        elif kind == "stream" and self.show_plain:
            self._text("kernel", content["name"], content["text"])

    def _component(self, name: str, kind: str, content: Dict[str, Any], data: Dict[str, Any]) -> None:
        if kind == "execute_input":
            if self.announcements:
                self.line(name, "run", "announced to the notebook (execute_input)")
        elif kind == "execute_result":
            self.line(name, "result", short(data.get("text/plain", "")))
        elif kind == "display_data" and STDOUT_MIME in data:
            if self.first_output is None:
                self.first_output = self.elapsed()
            self._text(name, "stdout", data[STDOUT_MIME])
        elif kind == "display_data" and STDERR_MIME in data:
            self._stderr[name] = self._stderr.get(name, "") + data[STDERR_MIME]
        elif kind == "display_data":
            if "text/html" in data:
                self.line(name, "display", "text/html   " + short(data["text/html"]))
            else:
                self.line(name, "display", "text/plain  " + short(data.get("text/plain", "")))
        else:
            self.line(name, kind, short(content))

    def _text(self, who: str, stream: str, text: str) -> None:
        pending = self._lines.get((who, stream), "") + text
        *complete, rest = pending.split("\n")
        for item in complete:
            self.line(who, stream, item)
        self._lines[(who, stream)] = rest

    def finish(self) -> None:
        """Print what is left: unterminated lines and the components' stderr."""
        for (who, stream), rest in self._lines.items():
            if rest:
                self.line(who, stream, rest)
        self._lines.clear()
        for name, text in self._stderr.items():
            plain = [item for item in ANSI.sub("", text).splitlines() if item.strip()]
            if any("Traceback" in item for item in plain):
                summary = f"the failure's traceback ({len(plain)} lines), ending: {short(plain[-1], 60)}"
                self.line(name, "stderr", summary)
            else:
                for item in plain:
                    self.line(name, "stderr", item)
        self._stderr.clear()


# -- the kernel ----------------------------------------------------------------------------------


class Kernel:
    """An IPython kernel started through jupyter_client, working in `workdir`."""

    def __init__(self, workdir: str) -> None:
        self.workdir = workdir
        self.log_path = os.path.join(workdir, "kernel.log")
        self.names = {cell["id"]: cell["name"] for cell in notebook.CELLS}
        self.log = None
        self.km = None
        self.kc = None

    def start(self) -> None:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_PARENT, os.environ.get("PYTHONPATH")]))
        env["IPYTHONDIR"] = os.path.join(self.workdir, ".ipython")
        env["PYTHONUNBUFFERED"] = "1"
        # The kernel's own console output (and that of the processes it forks)
        # goes to a log file, also after a restart; everything shown below
        # comes over IOPub.
        self.log = open(self.log_path, "ab")
        # ipykernel's own spec starts this very interpreter, whatever "python3"
        # kernelspec the user or the system has installed.
        self.km = KernelManager(kernel_name="python3", kernel_spec_manager=KernelSpecManager(kernel_dirs=[]))
        self.km.start_kernel(cwd=self.workdir, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.kc = self.km.client()
        self.kc.start_channels()
        self.kc.wait_for_ready(timeout=KERNEL_TIMEOUT)

    def restart(self) -> None:
        self.km.restart_kernel(now=True)
        self.kc.wait_for_ready(timeout=KERNEL_TIMEOUT)

    def shutdown(self) -> None:
        try:
            if self.kc is not None:
                self.kc.stop_channels()
            if self.km is not None and self.km.has_kernel:
                self.km.shutdown_kernel(now=False)
        finally:
            if self.log is not None:
                self.log.close()

    def run(self, code: str, view: Optional[OutputView] = None, timeout: float = KERNEL_TIMEOUT) -> OutputView:
        """Run `code` in the kernel, showing its output; fail unless it ran cleanly."""
        view = view or OutputView(self.names)
        try:
            reply = self.kc.execute_interactive(
                code, store_history=False, allow_stdin=False, timeout=timeout, output_hook=view)
        except TimeoutError:
            raise StepFailed(f"the kernel did not answer within {timeout} s") from None
        finally:
            view.finish()
        content = reply["content"]
        if content["status"] != "ok":
            lines = ANSI.sub("", "\n".join(content.get("traceback", [])))
            raise StepFailed(f"the kernel raised {content.get('ename')}: {content.get('evalue')}\n{lines}")
        return view

    def value(self, code: str, view: Optional[OutputView] = None, timeout: float = KERNEL_TIMEOUT) -> Any:
        """Run `code`, which ends by calling report_back(...) once; return that value."""
        view = self.run(code, view, timeout)
        if len(view.results) != 1:
            raise StepFailed(f"expected one value back from the kernel, got {len(view.results)}")
        return view.results[0]

    def log_tail(self, lines: int = 20) -> str:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                return "".join(log.readlines()[-lines:])
        except OSError:
            return ""


# Sent to the kernel when it starts and again after the restart: the cells as
# data, the pipeline parameters, and two small helpers.
PRELUDE = """
import json
import os
import sys

from IPython.display import display as _display_raw

CELLS = json.loads({cells!r})
PARAMETERS = {parameters!r}
RUN_ORDER = {run_order!r}


def report_back(value):
    # Hands a value to the script driving this kernel, as JSON display data.
    _display_raw({{{mime!r}: json.loads(json.dumps(value, default=repr))}}, raw=True)


def inputs_of(component, components):
    # What a component's parents give it: their imports and their other outputs.
    module_statements, non_module_inputs = {{}}, {{}}
    for parent in component.parents:
        source = components[parent["name"]]
        module_statements.update(source.module_statements or {{}})
        non_module_inputs.update(source.non_module_outputs or {{}})
    return module_statements, non_module_inputs


def fingerprint(components):
    return {{
        name: {{
            "status": component.status.value,
            "last_output": component.last_output,
            "outputs": sorted(component.outputs or {{}}),
        }}
        for name, component in components.items()
    }}
"""

WHERE = """
import ostrel_core
report_back({"python": sys.executable, "ostrel_core": os.path.dirname(ostrel_core.__file__)})
"""

BUILD_AND_RUN = """
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelComponentMetadataModel

components = {}
for cell in CELLS:
    component = OstrelComponentCodeCell(
        cell["id"], cell["name"], cell["code"], OstrelComponentMetadataModel(diskcache=True))
    for parent in cell["parents"]:
        component.add_parent(components[parent].id, parent)
    components[cell["name"]] = component

for name in RUN_ORDER:
    component = components[name]
    component.execute(*inputs_of(component, components), PARAMETERS)

report_back(fingerprint(components))
"""

RUN_ASYNC = """
import multiprocessing
import time

from ostrel_core.ipython import OstrelDisplayRouter

router = OstrelDisplayRouter(get_ipython())
router.start()
pool = None
try:
    pool = multiprocessing.get_context("fork").Pool(2)
    for name in RUN_ORDER:
        component = components[name]
        pending = component.execute_async(
            pool, router.iosub_port, *inputs_of(component, components), PARAMETERS)
        pending.wait({timeout})
        if not pending.ready():
            raise TimeoutError(f"component {{name!r}} did not finish within {timeout} s")
    time.sleep(0.2)  # let the router pass on what the last worker sent
finally:
    if pool is not None:
        pool.terminate()
        pool.join()
    router.close()

report_back(fingerprint(components))
"""

CACHE_AND_SAVE = """
import time

cache_root = os.path.join(os.getcwd(), "diskcache")
started = time.perf_counter()
writers = {
    name: component.write_diskcache(os.path.join(cache_root, component.id), async_true=True)
    for name, component in components.items()
}
returned_after = time.perf_counter() - started
for component in components.values():
    component.join_diskcache_task()
joined_after = time.perf_counter() - started

os.makedirs("models", exist_ok=True)
models = {}
for name, component in components.items():
    models[name] = component.to_model().model_dump_json()
    with open(os.path.join("models", name + ".json"), "w", encoding="utf-8") as f:
        f.write(models[name])

report_back({
    "writers": {name: writer.name if writer is not None else None for name, writer in writers.items()},
    "returned_ms": returned_after * 1000,
    "joined_ms": joined_after * 1000,
    "diskcache": {name: component.diskcache_status.value for name, component in components.items()},
    "models": models,
    "before": fingerprint(components),
})
"""

RESTORE = """
from ostrel_core.components import OstrelComponentCodeCell
from ostrel_core.misc.models import OstrelComponentModel

fresh_namespace = "rows" not in globals()
components = {}
for cell in CELLS:
    with open(os.path.join("models", cell["name"] + ".json"), encoding="utf-8") as f:
        model = OstrelComponentModel.model_validate_json(f.read())
    components[cell["name"]] = OstrelComponentCodeCell.from_model(model)

components["report"].show_captured()  # replays the report's displays from the disk cache

report_back({
    "fresh_namespace": fresh_namespace,
    "diskcache": {name: component.diskcache_status.value for name, component in components.items()},
    "after": fingerprint(components),
    "pushed": {"total": total, "summary": summary},
})
"""

RUN_FAILING = """
failing = components[{name!r}]
returned = failing.execute(*inputs_of(failing, components), PARAMETERS)
failure = failing.exception
report_back({{
    "status": failing.status.value,
    "returned": returned,
    "exception": type(failure).__name__,
    "lines": failure._render_traceback_() if failure is not None else None,
    "model": failing.to_model().model_dump_json(),
}})
"""

OPTIMIZE = """
import warnings

# Two third-party notices that do not concern this example: tqdm's about
# notebook widgets (optuna imports tqdm) and optuna's about its importance
# evaluator.
warnings.filterwarnings("ignore", message="IProgress not found")
warnings.filterwarnings("ignore", message="PedAnovaImportanceEvaluator")

from ostrel_core.callbacks import OstrelPipelineCallback
from ostrel_core.parameters_optimizer.optimizers import OstrelHPOptimizer

status_callback = OstrelPipelineCallback({endpoint!r}, timeout=5)
try:
    tuned = components["scale"]
    tuned_inputs = inputs_of(tuned, components)

    def objective(trial):
        factor = int(trial.suggest_float("factor", {low}, {high}))
        trial_total = tuned.execute(*tuned_inputs, {{"factor": factor}}, send_to_front=False)
        if trial_total is None:
            raise RuntimeError("the scale component failed: " + "\\n".join(tuned.exception_msg or []))
        loss = (trial_total - {target}) ** 2
        print(f"trial {{trial.number + 1}}/{trials}: factor={{factor}}  total={{trial_total}}  loss={{loss}}",
              flush=True)
        return loss

    optimizer = OstrelHPOptimizer("GridSearch", [0], {{"factor": {grid!r}}}, pipeline_callback=status_callback)
    optimizer.create_study()
    optimizer.optimize(objective, {trials}, ["loss"])
    status_callback.join()  # every report has been sent
finally:
    status_callback.close()

report_back({{
    "best_params": optimizer.best_params,
    "best_values": optimizer.best_values,
    "trials": len(optimizer.optimization_log),
}})
"""


# -- the status endpoint -------------------------------------------------------------------------


class StatusEndpoint:
    """A tiny threaded HTTP server on 127.0.0.1 that counts the reports posted to it."""

    def __init__(self) -> None:
        self.procedures: List[str] = []
        self._lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    procedure = str(json.loads(body).get("procedure"))
                except (ValueError, AttributeError):
                    procedure = "(unreadable)"
                with owner._lock:
                    owner.procedures.append(procedure)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args: Any) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/ostrel/pipeline/callback"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def received(self) -> List[str]:
        with self._lock:
            return list(self.procedures)

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


# -- the steps -----------------------------------------------------------------------------------


def run_order() -> List[str]:
    return [cell["name"] for cell in notebook.CELLS if cell["name"] != notebook.FAILING_CELL]


def parameter_values() -> Dict[str, Any]:
    return {p["name"]: ast.literal_eval(p["value"]) for p in notebook.PARAMETERS}


def prelude() -> str:
    return PRELUDE.format(cells=json.dumps(notebook.CELLS), parameters=parameter_values(),
                          run_order=run_order(), mime=RESULT_MIME)


def check(condition: bool, message: str) -> None:
    if not condition:
        raise StepFailed(message)


def outputs_line(state: Dict[str, Any], width: int = 40) -> str:
    return ", ".join(f"{name} -> {short(entry['last_output'], width)}" for name, entry in state.items()
                     if entry["status"] == "successful")


def step_sync(kernel: Kernel, state: Dict[str, Any]) -> str:
    heading(1, "Synchronous run in the kernel: OstrelComponentCodeCell.execute")
    say(f"  parameters {parameter_values()}; each component gets its parents' outputs as inputs")
    view = OutputView(kernel.names)
    result = kernel.value(BUILD_AND_RUN, view)
    for name in run_order():
        check(result[name]["status"] == "successful", f"component {name!r} ended {result[name]['status']}")
    check(view.tagged > 0, "no output of a component came back over IOPub")
    state["sync"] = result
    say(f"  all {len(run_order())} components successful; {view.tagged} IOPub messages carried a component id")
    return f"{len(run_order())} components successful: {outputs_line(result, 12)}"


def step_async(kernel: Kernel, state: Dict[str, Any]) -> str:
    heading(2, "Asynchronous run in a fork process pool, output routed by OstrelDisplayRouter")
    view = OutputView(kernel.names)
    result = kernel.value(RUN_ASYNC.format(timeout=RUN_TIMEOUT), view)
    for name in run_order():
        check(result[name]["status"] == "successful", f"component {name!r} ended {result[name]['status']}")
        check(result[name]["last_output"] == state["sync"][name]["last_output"],
              f"component {name!r} gave {result[name]['last_output']!r} in the pool, "
              f"{state['sync'][name]['last_output']!r} in the kernel")
    check(view.first_output is not None, "no printed output arrived through the router")
    say(f"  the first printed line arrived {view.first_output:.2f} s into the request, "
        f"which ended at {view.elapsed():.2f} s: the output came live")
    say(f"  results, read back from the components: {outputs_line(result, 30)}")
    say("  (an asynchronous run publishes no result of its own) - equal to those of step 1")
    return "same results as step 1, output live through the router"


def step_cache(kernel: Kernel, state: Dict[str, Any]) -> str:
    heading(3, "Disk cache from forked writers, models saved, kernel restarted, pipeline restored")
    saved = kernel.value(CACHE_AND_SAVE)
    for name, writer in saved["writers"].items():
        if writer:
            say(f"  {name:<7} writer process {writer}")
    say(f"  write_diskcache returned after {saved['returned_ms']:.1f} ms; "
        f"writers joined after {saved['joined_ms']:.1f} ms")
    for name in run_order():
        check(saved["diskcache"][name] == "cached", f"the disk cache of {name!r} is {saved['diskcache'][name]}")
    say(f"  disk caches: {saved['diskcache']}")
    say(f"  models saved: {', '.join(f'{name}.json' for name in saved['models'])} (to_model().model_dump_json())")
    state["models"] = saved["models"]

    say("  restarting the kernel ...")
    started = time.monotonic()
    kernel.restart()
    kernel.run(prelude())
    say(f"  kernel restarted in {time.monotonic() - started:.1f} s; restoring with OstrelComponentCodeCell.from_model")
    restored = kernel.value(RESTORE)
    check(restored["fresh_namespace"], "the restarted kernel still held the pipeline's variables")
    for name in run_order():
        check(restored["diskcache"][name] == "cached",
              f"{name!r} came back with disk cache {restored['diskcache'][name]}")
        check(restored["after"][name] == saved["before"][name],
              f"{name!r} restored as {restored['after'][name]!r}, saved as {saved['before'][name]!r}")
    say(f"  restored from disk: {outputs_line(restored['after'], 30)}")
    say(f"  pushed into the new namespace: total = {restored['pushed']['total']}, "
        f"summary = {short(restored['pushed']['summary'], 60)}")
    return "restored after restart, same outputs"


def step_failure(kernel: Kernel, state: Dict[str, Any]) -> str:
    name = notebook.FAILING_CELL
    heading(4, f"The deliberate failure: cell {name!r}")
    result = kernel.value(RUN_FAILING.format(name=name))
    check(result["status"] == "failed", f"{name!r} ended {result['status']}, expected failed")
    check(result["returned"] is None, f"a failed run returned {result['returned']!r}")
    check(result["exception"] == "OstrelPipelineError", f"component.exception is {result['exception']}")
    lines = result["lines"] or []
    check(any("ValueError" in line for line in lines), "the rendered traceback does not name the ValueError")
    say(f"  {name!r} is FAILED; execute() returned None and raised nothing")
    say(f"  component.exception is an {result['exception']}; its _render_traceback_() gives:")
    for line in "\n".join(lines).splitlines():
        say("    | " + line)
    say("  handled: the pipeline goes on")
    state["models"][name] = result["model"]
    return "FAILED as intended, traceback rendered, handled"


def step_export(kernel: Kernel, state: Dict[str, Any], out: str) -> str:
    heading(5, f"Export: Argo Workflow YAML and Python code, into {out}")
    import yaml

    from ostrel_core.misc.converters import build_pipeline_yaml
    from ostrel_core.misc.models import OstrelComponentModel, OstrelParameterModel, OstrelPipelineModel
    from ostrel_core.misc.templates import PyCodeTemplate

    def pipeline_of(names: List[str]) -> Any:
        return OstrelPipelineModel(
            identifier=notebook.PIPELINE_ID,
            parameters=[OstrelParameterModel(**p) for p in notebook.PARAMETERS],
            python_requirements=list(notebook.PYTHON_REQUIREMENTS),
            graph={"components": [OstrelComponentModel.model_validate_json(state["models"][name])
                                  for name in names]},
        )

    # A component whose last run failed cannot be exported: its step could not
    # know the names its cell reads. The export says so, and the pipeline of
    # the successful cells is exported instead.
    try:
        build_pipeline_yaml(pipeline_of([cell["name"] for cell in notebook.CELLS]))
    except ValueError as refusal:
        say(f"  refused: {short(str(refusal), 110)}")
    else:
        raise StepFailed(f"the pipeline with the failed cell {notebook.FAILING_CELL!r} was exported")
    model = pipeline_of(run_order())
    workflow = build_pipeline_yaml(model)
    code = PyCodeTemplate().render(pipeline=model)

    document = yaml.safe_load(workflow)
    check(document.get("kind") == "Workflow", "the exported YAML is not an Argo Workflow")
    templates = document["spec"]["templates"]
    tasks = templates[-1]["dag"]["tasks"]
    check(len(tasks) == len(run_order()), f"the workflow has {len(tasks)} tasks for {len(run_order())} cells")
    compile(code, "pipeline.py", "exec")  # the generated code is valid Python

    os.makedirs(out, exist_ok=True)
    written = {
        "pipeline.yaml": workflow,
        "pipeline.py": code,
        "pipeline-model.json": model.model_dump_json(indent=2),
    }
    for file_name, text in written.items():
        with open(os.path.join(out, file_name), "w", encoding="utf-8") as f:
            f.write(text)
    edges = sum(len(task.get("dependencies", [])) for task in tasks)
    say(f"  pipeline.yaml        Argo Workflow {document['spec']['entrypoint']!r}: {len(tasks)} DAG tasks "
        f"(one per cell) with {edges} dependencies, {len(workflow.splitlines())} lines")
    say(f"  pipeline.py          the pipeline as one Python script, {len(code.splitlines())} lines")
    say("  pipeline-model.json  the pipeline model the two were built from")
    return f"{len(written)} files in {out}"


def step_optimize(kernel: Kernel, state: Dict[str, Any]) -> str:
    heading(6, f"Tuning the parameter: {TRIALS} trials of OstrelHPOptimizer, reports to a local endpoint")
    endpoint = StatusEndpoint()
    state["closers"].append(endpoint.close)
    say(f"  status endpoint: {endpoint.url}")
    say(f"  objective: (total - {TARGET_TOTAL}) ** 2 over factor in {FACTOR_GRID}, running the 'scale' component")
    code = OPTIMIZE.format(endpoint=endpoint.url, low=FACTOR_GRID["low"], high=FACTOR_GRID["high"] - 1,
                           grid=FACTOR_GRID, target=TARGET_TOTAL, trials=TRIALS)
    result = kernel.value(code, OutputView(kernel.names, show_plain=True, announcements=False))
    received = endpoint.received()
    trial_reports = sum(1 for p in received if "trial" in p.lower())
    completions = sum(1 for p in received if "complet" in p.lower())
    check(result["trials"] == TRIALS, f"{result['trials']} trials ran, expected {TRIALS}")
    check(completions == 1, f"{completions} completion reports arrived, expected 1")
    check(trial_reports >= 1, "no trial report arrived")
    say(f"  {len(received)} reports arrived at the endpoint: {trial_reports} trial reports and "
        f"{completions} completion report")
    say("  (trial reports that queue up while one is being sent are merged into the latest)")
    best = result["best_params"][0]
    say(f"  best trial: factor = {best['factor']:g}, loss = {result['best_values'][0][0]:g}")
    return f"best factor {best['factor']:g}, {len(received)} reports arrived"


# -- main ----------------------------------------------------------------------------------------


def unwritable(folder: str) -> Optional[str]:
    """Why the exported files cannot go into `folder` (created when missing), or None."""
    if os.path.exists(folder) and not os.path.isdir(folder):
        return "not a folder"
    try:
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as exc:
        return exc.strerror or str(exc)
    return None


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="ostrel-example-output",
                        help="folder for the exported files (default: ./ostrel-example-output/)")
    args = parser.parse_args(argv)
    out = os.path.abspath(args.out)
    problem = unwritable(out)
    if problem:
        print(f"run_example.py: error: --out {args.out}: {problem}", file=sys.stderr)
        return 1

    started = time.monotonic()
    say("ostrel_core example: a notebook pipeline run headless in a real IPython kernel")
    say(f"  ostrel_core from {PACKAGE_DIR}")
    if importlib.util.find_spec("ostrel_core.components.tamrel") is None:
        say("  this ostrel_core has no built native modules: run tools/example (it installs the")
        say("  package into .venv first), or build in place with tools/dev-build")
        return 1
    cells = [cell["name"] + (" <- " + ", ".join(cell["parents"]) if cell["parents"] else "") for cell in notebook.CELLS]
    say(f"  cells: {'; '.join(cells)}")

    workdir = tempfile.mkdtemp(prefix="ostrel-example-")
    kernel = Kernel(workdir)
    state: Dict[str, Any] = {"closers": []}
    summary: List[tuple] = []
    stage = "starting the kernel"
    failed = False
    try:
        say(f"  starting the kernel (working directory {workdir}) ...")
        kernel.start()
        kernel.run(prelude())
        where = kernel.value(WHERE)
        check(os.path.realpath(where["ostrel_core"]) == os.path.realpath(PACKAGE_DIR),
              f"the kernel imports ostrel_core from {where['ostrel_core']}, not from {PACKAGE_DIR}")
        say(f"  kernel ready: {where['python']}, same ostrel_core build")

        steps: List[Callable[[], str]] = [
            lambda: step_sync(kernel, state),
            lambda: step_async(kernel, state),
            lambda: step_cache(kernel, state),
            lambda: step_failure(kernel, state),
            lambda: step_export(kernel, state, out),
            lambda: step_optimize(kernel, state),
        ]
        for number, step in enumerate(steps, 1):
            stage = f"step {number}"
            step_started = time.monotonic()
            outcome = step()
            summary.append((number, outcome, time.monotonic() - step_started))
    except StepFailed as exc:
        failed = True
        say()
        say(f"FAILED in {stage}: {exc}")
    except Exception as exc:  # anything unexpected: report it, then clean up
        failed = True
        say()
        say(f"FAILED in {stage} with {type(exc).__name__}: {exc}")
        traceback.print_exc()
    finally:
        if failed:
            tail = kernel.log_tail()
            if tail:
                say("  last lines of the kernel's console output:")
                for line in tail.splitlines():
                    say("    " + line)
        try:
            for close in state["closers"]:
                close()
        finally:
            try:
                kernel.shutdown()
            finally:
                shutil.rmtree(workdir, ignore_errors=True)

    say()
    say("Summary")
    for number, outcome, seconds in summary:
        say(f"  [{number}/{STEPS}] {outcome} ({seconds:.1f} s)")
    say(f"  kernel shut down; {time.monotonic() - started:.1f} s in all")
    if failed:
        say(f"  stopped after {len(summary)} of {STEPS} steps")
        return 1
    say(f"  exported files: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
