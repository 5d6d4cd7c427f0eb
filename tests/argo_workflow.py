"""Argo Workflows, checked and run locally for the export tests.

`check_argo_rules` applies the rules by which Argo refuses a submitted
workflow (as far as the export can break them). `run_workflow` runs a
workflow's DAG on this machine, each task as a process, in dependency order:
parameters are resolved from the workflow arguments through the DAG template,
artifacts pass from a parent task's output path to the child template's input
path, and every container path under /tmp is mapped into the task's own
directory. `BarePython` gives each task a fresh virtual environment holding
nothing but pip, and pip a local directory of wheels made from this
environment's installed distributions, so that steps install their
requirements offline.
"""

import base64
import hashlib
import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

# Template and task names; Kubernetes object names (DNS-1123 labels); names of
# parameters and artifacts.
TEMPLATE_NAME = re.compile(r"^[a-zA-Z0-9][-a-zA-Z0-9]*$")
DNS_LABEL = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
FIELD_NAME = re.compile(r"^[-a-zA-Z0-9_]+$")
PLACEHOLDER = re.compile(r"\{\{([^}]*)\}\}")
ARTIFACT_FROM = re.compile(r"^\{\{tasks\.([^.]+)\.outputs\.artifacts\.([^}]+)\}\}$")


def _unique_names(entries, where):
    names = [entry["name"] for entry in entries]
    assert len(set(names)) == len(names), f"{where}: names are not unique: {names}"
    for name in names:
        assert isinstance(name, str) and FIELD_NAME.match(name), f"{where}: invalid name {name!r}"
    return names


def _placeholders(value):
    return PLACEHOLDER.findall(json.dumps(value))


def check_argo_rules(doc):
    """Fails (AssertionError) where Argo would refuse the workflow."""
    generate_name = doc["metadata"]["generateName"]
    assert generate_name.endswith("-") and DNS_LABEL.match(generate_name[:-1]), generate_name
    assert len(generate_name) <= 58, generate_name  # the generated name stays within 63
    spec = doc["spec"]
    templates = spec["templates"]
    names = [t["name"] for t in templates]
    assert len(set(names)) == len(names), f"template names are not unique: {names}"
    for name in names:
        assert TEMPLATE_NAME.match(name) and len(name) <= 128, f"invalid template name {name!r}"
        assert DNS_LABEL.match(name) and len(name) <= 63, f"not a Kubernetes name: {name!r}"
    by_name = {t["name"]: t for t in templates}
    assert spec["entrypoint"] in by_name
    _unique_names(spec["arguments"]["parameters"], "workflow arguments")
    for argument in spec["arguments"]["parameters"]:
        assert isinstance(argument.get("value", ""), str), argument

    for tmpl in templates:
        where = f"template {tmpl['name']}"
        inputs = tmpl.get("inputs", {})
        declared = set(_unique_names(inputs.get("parameters", []), where + " input parameters"))
        _unique_names(inputs.get("artifacts", []), where + " input artifacts")
        _unique_names(tmpl.get("outputs", {}).get("artifacts", []), where + " output artifacts")
        if "dag" in tmpl:
            _check_dag(tmpl, by_name, declared)
        else:
            for placeholder in _placeholders(tmpl):
                known = placeholder == "workflow.uid" or (
                    placeholder.startswith("inputs.parameters.") and placeholder.split(".", 2)[2] in declared)
                assert known, f"{where}: unresolved {{{{{placeholder}}}}}"


def _check_dag(tmpl, by_name, declared):
    tasks = tmpl["dag"]["tasks"]
    assert tasks, "a DAG needs at least one task"
    task_names = [t["name"] for t in tasks]
    assert len(set(task_names)) == len(task_names), f"task names are not unique: {task_names}"
    by_task = {t["name"]: t for t in tasks}
    for task in tasks:
        where = f"task {task['name']}"
        assert TEMPLATE_NAME.match(task["name"]) and len(task["name"]) <= 128, where
        assert task["template"] in by_name, f"{where}: no template {task['template']!r}"
        dependencies = task.get("dependencies", [])
        assert len(set(dependencies)) == len(dependencies), f"{where}: repeated dependencies"
        for dependency in dependencies:
            assert dependency in by_task, f"{where}: dependency {dependency!r} not defined"
            assert dependency != task["name"], f"{where} depends on itself"
        target = by_name[task["template"]].get("inputs", {})
        arguments = task.get("arguments", {})
        params = _unique_names(arguments.get("parameters", []), where + " parameters")
        assert sorted(params) == sorted(p["name"] for p in target.get("parameters", [])), where
        for param in arguments.get("parameters", []):
            assert isinstance(param["value"], str), f"{where}: value of {param['name']} is not text"
            for placeholder in _placeholders(param["value"]):
                assert placeholder.split(".", 2)[2] in declared, f"{where}: unresolved {placeholder}"
        artifacts = _unique_names(arguments.get("artifacts", []), where + " artifacts")
        assert sorted(artifacts) == sorted(a["name"] for a in target.get("artifacts", [])), where
        for artifact in arguments.get("artifacts", []):
            source = ARTIFACT_FROM.match(artifact["from"])
            assert source and source.group(1) in dependencies, f"{where}: bad source {artifact['from']}"
            outputs = by_name[by_task[source.group(1)]["template"]]["outputs"]["artifacts"]
            assert source.group(2) in [a["name"] for a in outputs], f"{where}: no artifact {artifact['from']}"
    # Acyclic: every task can be placed after its dependencies.
    placed = set()
    while len(placed) < len(tasks):
        ready = {t["name"] for t in tasks if t["name"] not in placed and set(t.get("dependencies", [])) <= placed}
        assert ready, "the DAG has a cycle"
        placed |= ready


def substitute(text, context):
    return PLACEHOLDER.sub(lambda m: context[m.group(1)], text)


def run_workflow(doc, workdir, environment, arguments=None, timeout=120):
    """Run a workflow's DAG; returns ({task: {artifact: local path}}, run order).

    `environment(task_dir)` gives the environment variables of the task's
    process. `arguments` overrides workflow argument values, as a submission
    does.
    """
    check_argo_rules(doc)
    spec = doc["spec"]
    templates = {t["name"]: t for t in spec["templates"]}
    values = {p["name"]: p.get("value") for p in spec["arguments"]["parameters"]}
    values.update(arguments or {})
    dag_template = templates[spec["entrypoint"]]
    dag_inputs = {f"inputs.parameters.{p['name']}": values[p["name"]]
                  for p in dag_template.get("inputs", {}).get("parameters", [])}
    tasks = {t["name"]: t for t in dag_template["dag"]["tasks"]}
    produced, order = {}, []
    while len(produced) < len(tasks):
        ready = [t for name, t in sorted(tasks.items())
                 if name not in produced and all(d in produced for d in t.get("dependencies", []))]
        for task in ready:
            tmpl = templates[task["template"]]
            root = os.path.join(str(workdir), task["name"])
            os.makedirs(root, exist_ok=True)

            def local(text, root=root):
                return root + text[len("/tmp"):] if text.startswith(("/tmp/inputs/", "/tmp/outputs/")) else text

            task_args = task.get("arguments", {})
            context = {f"inputs.parameters.{p['name']}": substitute(p["value"], dag_inputs)
                       for p in task_args.get("parameters", [])}
            context["workflow.uid"] = "uid-1234"
            input_paths = {a["name"]: local(a["path"]) for a in tmpl.get("inputs", {}).get("artifacts", [])}
            for artifact in task_args.get("artifacts", []):
                source = ARTIFACT_FROM.match(artifact["from"])
                os.makedirs(os.path.dirname(input_paths[artifact["name"]]), exist_ok=True)
                shutil.copyfile(produced[source.group(1)][source.group(2)], input_paths[artifact["name"]])
            container = tmpl["container"]
            env = environment(root)
            env.update({e["name"]: substitute(e["value"], context) for e in container["env"]})
            args = [local(substitute(a, context)) for a in container["args"]]
            res = subprocess.run(container["command"] + args, cwd=root, env=env, capture_output=True, text=True,
                                 timeout=timeout)
            assert res.returncode == 0, (task["name"], res.stdout, res.stderr)
            produced[task["name"]] = {a["name"]: local(a["path"]) for a in tmpl["outputs"]["artifacts"]}
            order.append(task["name"])
    return produced, order


# ---------------------------------------------------------------------------
# Fresh environments with an offline wheel directory
# ---------------------------------------------------------------------------


def _wheel_of_installed(dist, directory):
    """A wheel holding an installed distribution's files under its install root."""
    tags = [line.split(":", 1)[1].strip().split("-") for line in dist.read_text("WHEEL").splitlines()
            if line.startswith("Tag:")]
    # The file name holds the tag set compressed: py2-none-any and py3-none-any give py2.py3-none-any.
    tag = "-".join(".".join(dict.fromkeys(t[i] for t in tags)) for i in range(3))
    name = re.sub(r"[-_.]+", "_", dist.metadata["Name"])
    path = os.path.join(directory, f"{name}-{dist.version}-{tag}.whl")
    skipped = {"RECORD", "INSTALLER", "REQUESTED", "direct_url.json"}
    files = [f for f in dist.files or []
             if f.parts[0] != ".." and "__pycache__" not in f.parts and f.name not in skipped]
    record_path = next(str(f) for f in dist.files if f.name == "RECORD")
    record = []
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as wheel:
        for f in files:
            data = dist.locate_file(f).read_bytes()
            wheel.writestr(str(f), data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{f},sha256={digest},{len(data)}")
        record.append(f"{record_path},,")
        wheel.writestr(record_path, "\n".join(record) + "\n")


def build_wheel_directory(directory, requirements):
    """Wheels of the installed distributions that `requirements` need, recursively."""
    pending = [Requirement(r) for r in requirements]
    done = set()
    while pending:
        requirement = pending.pop()
        key = canonicalize_name(requirement.name)
        if key in done:
            continue
        done.add(key)
        dist = importlib.metadata.distribution(requirement.name)
        _wheel_of_installed(dist, directory)
        for text in dist.requires or []:
            needed = Requirement(text)
            if needed.marker is None or needed.marker.evaluate({"extra": ""}):
                pending.append(needed)


class BarePython:
    """Fresh virtual environments for workflow tasks, each with nothing but pip.

    pip installs offline, from `wheels` only.
    """

    def __init__(self, base_dir, wheels):
        self.template = os.path.join(str(base_dir), "venv")
        self.wheels = str(wheels)
        subprocess.run([sys.executable, "-m", "venv", self.template], check=True, timeout=120,
                       capture_output=True)

    def environment(self, task_dir):
        venv = os.path.join(task_dir, "venv")
        shutil.copytree(self.template, venv, symlinks=True)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("PIP_", "PYTHON", "VIRTUAL_ENV"))}
        env.update(PATH=os.path.join(venv, "bin") + os.pathsep + os.environ["PATH"], PIP_CONFIG_FILE=os.devnull,
                   PIP_NO_INDEX="1", PIP_FIND_LINKS=self.wheels, PIP_NO_CACHE_DIR="1", PIP_NO_COMPILE="1")
        return env

    def installed(self, task_dir):
        """Distribution names installed in a task's environment."""
        python = os.path.join(task_dir, "venv", "bin", "python3")
        out = subprocess.run([python, "-c", "import importlib.metadata as m; "
                              "print('\\n'.join(d.metadata['Name'] for d in m.distributions()))"],
                             capture_output=True, text=True, check=True, timeout=60)
        return {canonicalize_name(name) for name in out.stdout.split()}
