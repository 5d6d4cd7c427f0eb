"""Kubeflow Pipelines component and Argo Workflow export.

Every workflow these tests export is checked against Argo's rules
(argo_workflow.check_argo_rules). The generated container programs are run for
real: a standalone component's command with the arguments Kubeflow Pipelines
would give it, and whole workflows through a local DAG runner, in this
interpreter or with each step in a fresh virtual environment that installs its
requirements offline. Their outputs are compared with those of the same cells
run in-process.
"""
import ast
import base64
import hashlib
import importlib.metadata
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys

import cloudpickle
import pytest
import yaml
from argo_workflow import DNS_LABEL, BarePython, build_wheel_directory, check_argo_rules, run_workflow

from ostrel_core._version import _fetchVersion
from ostrel_core.components.tamrel import OstrelComponentCodeCell
from ostrel_core.misc.converters import druvok
from ostrel_core.misc.models import (
    OstrelComponentMetadataModel,
    OstrelComponentModel,
    OstrelParameterMetadataModel,
    OstrelParameterModel,
    OstrelPipelineModel,
)
from ostrel_core.misc.templates import PyCodeTemplate

P = OstrelParameterModel
KFP = "pipelines.kubeflow.org"
CLOUDPICKLE_PIN = "cloudpickle==" + importlib.metadata.version("cloudpickle")
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(autouse=True)
def argo_checked_exports(monkeypatch):
    """Every workflow exported here must pass Argo's rules."""
    export = druvok.build_pipeline_yaml

    def checked(*args, **kwargs):
        text = export(*args, **kwargs)
        check_argo_rules(yaml.safe_load(text))
        return text

    monkeypatch.setattr(druvok, "build_pipeline_yaml", checked)


def component(name, code="pass", *, parents=(), inputs=(), outputs=(), imports=(), identifier=None,
              status="successful"):
    """A component model as a successful run records it; a parent is a name or a (name, identifier) pair."""
    parents = [p if isinstance(p, tuple) else (p, f"id-{p}") for p in parents]
    return OstrelComponentModel(
        identifier=identifier or f"id-{name}",
        name=name,
        code=code,
        execution_status=status,
        parents=[{"id": ident, "name": p} for p, ident in parents],
        inputs=list(inputs),
        outputs=list(outputs),
        imports=list(imports),
        metadata=OstrelComponentMetadataModel(headerColor="#abcdef"),
    )


def pipeline_of(*components, parameters=(), identifier="p-1", requirements=()):
    return OstrelPipelineModel(identifier=identifier, parameters=list(parameters),
                               python_requirements=list(requirements), graph={"components": list(components)})


def export(pipeline, image="img"):
    return yaml.safe_load(druvok.build_pipeline_yaml(pipeline, image))


def path_with_python3(bindir, script):
    """PATH whose `python3` is a shell script (in a new `bindir`) running `script`."""
    bindir.mkdir()
    wrapper = bindir / "python3"
    wrapper.write_text("#!/bin/sh\n" + script)
    wrapper.chmod(0o755)
    return f"{bindir}{os.pathsep}{os.environ['PATH']}"


@pytest.fixture
def python3_on_path(tmp_path):
    """PATH whose `python3` is the interpreter running the tests."""
    return path_with_python3(tmp_path / "bin", f'exec "{sys.executable}" "$@"\n')


@pytest.fixture
def this_python(tmp_path):
    """Task environments whose `python3` is the interpreter running the tests.

    It has every requirement of these tests installed, so a step's install
    command is skipped; the steps that install are run in bare Pythons.
    """
    path = path_with_python3(tmp_path / "bin-this",
                             f'if [ "$1" = -m ] && [ "$2" = pip ]; then exit 0; fi\nexec "{sys.executable}" "$@"\n')
    return lambda task_dir: dict(os.environ, PATH=path)


@pytest.fixture(scope="session")
def bare_python(tmp_path_factory):
    """Fresh virtual environments, pip offline from wheels of cloudpickle and IPython."""
    wheels = tmp_path_factory.mktemp("wheels")
    build_wheel_directory(str(wheels), ["cloudpickle", "ipython"])
    return BarePython(tmp_path_factory.mktemp("bare-python"), wheels)


def run_command(command, cwd, path, extra_env=None):
    env = dict(os.environ, PATH=path, **(extra_env or {}))
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


def load_artifact(path):
    with open(path, "rb") as reader:
        return cloudpickle.load(reader)


def outputs_by_identifier(doc, produced):
    """{component identifier: its task's artifact, loaded}."""
    out = {}
    for tmpl in doc["spec"]["templates"][:-1]:
        annotation = json.loads(tmpl["metadata"]["annotations"]["ostrel"])
        identifier = json.loads(base64.b64decode(annotation["component"]))["identifier"]
        (path,) = produced[tmpl["name"]].values()
        out[identifier] = load_artifact(path)
    return out


# ---------------------------------------------------------------------------
# Names
# ---------------------------------------------------------------------------


def test_func_name_worked_example_and_flags():
    # b64encode("ab>c") is YWI+Yw==.
    assert druvok._func_name("ab>c") == "component_YWI_2BYw_3D_3D"
    assert druvok._func_name(component_name="ab>c") == "component_YWI_2BYw_3D_3D"
    assert druvok._arg_flag("component_Ab_c") == "--component-Ab-c"
    for bad in (None, b"x", type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match="Argument 'identifier' must be str"):
            druvok._arg_flag(bad)


def test_func_name_only_uses_identifier_characters(monkeypatch):
    # Whatever alphabet the encoder uses, the name stays a Python identifier:
    # "/", "-", ".", "~" and non-ASCII bytes are escaped.
    monkeypatch.setattr(druvok, "b64encode", lambda name: name)
    assert druvok._func_name("a/b-c.d~é_z") == "component_a_2Fb_2Dc_2Ed_7E_C3_A9_z"
    monkeypatch.undo()
    for name in ["x", "load data", "ünïcødé ✓", "a/b?c", "?>?>?>", "-" * 40, "名前"]:
        fn = druvok._func_name(name)
        assert fn.isidentifier() and "%" not in fn


def test_func_name_refuses_non_text_encoding(monkeypatch):
    monkeypatch.setattr(druvok, "b64encode", lambda name: name.encode())
    with pytest.raises(TypeError, match="Expected str, got bytes"):
        druvok._func_name("x")


@pytest.mark.parametrize("text, expected", [
    ("component-load", "component-load"),
    ("a" * 63, "a" * 63),
    ("component-Load", "component-load-"),
    ("component-load data", "component-load-data-"),
    ("component-données", "component-donnees-"),
    ("component-名前", "component-"),
    ("名前", ""),
    ("-x-", "x-"),
    ("a" * 64, "a" * 54 + "-"),
])
def test_k8s_name(text, expected):
    # A text that is a Kubernetes name already stays as it is; any other gets
    # its slug, cut to length, and a hash of the exact text.
    name = druvok._k8s_name(text)
    assert DNS_LABEL.match(name) and len(name) <= 63
    if expected == text:
        assert name == text
    else:
        digest = hashlib.sha256(text.encode()).hexdigest()[:8]
        assert name == expected + digest


def test_k8s_names_keep_apart_what_lower_casing_merges():
    names = {druvok._k8s_name(f"component-{n}") for n in ["data a", "data A", "data G", "Data a", "DATA A"]}
    assert len(names) == 5


@pytest.mark.parametrize("value, expected", [("", ""), ("tRuE", "True"), ("FALSE", "False"), ("1", "1"),
                                             ("ßA", "SSa")])
def test_capitalize_bool(value, expected):
    assert druvok._capitalize_bool(value) == expected


# ---------------------------------------------------------------------------
# Parameter conversion and rendering
# ---------------------------------------------------------------------------


def test_convert_tuple_param():
    record = P(name="n", type="list", value="[1]")
    assert druvok._convert_tuple_param(record) is record
    meta = OstrelParameterMetadataModel(resource_type="brevon_model", resource_id=3)
    for value, expected in [("(1, 'a')", "[1, 'a']"), ("()", "[]"), ("(5,)", "[5]")]:
        out = druvok._convert_tuple_param(P(name="t", type="tuple", value=value, metadata=meta))
        assert (out.name, out.type, out.value) == ("t", "list", expected)
        assert out.metadata is meta
    for bad in ("5", "(1,", "[1]"):
        with pytest.raises(ValueError, match="Default value of parameter 't' is not a tuple literal"):
            druvok._convert_tuple_param(P(name="t", type="tuple", value=bad))


def test_convert_pipeline_parameter():
    plain = druvok._convert_pipeline_parameter(P(name="t", type="tuple", value="(1, 2)"))
    assert (plain.type, plain.value, plain.metadata) == ("list", "[1, 2]", None)

    meta = OstrelParameterMetadataModel(resource_type="brevon_dataset", resource_id=7, is_latest=True)
    for param, kfp_type, value in [(P(name="t", type="tuple", value="(1, 2)", metadata=meta), "JsonArray", "[1, 2]"),
                                   (P(name="u", value="'x'", metadata=meta), "String", "'x'")]:
        out = druvok._convert_pipeline_parameter(param)
        assert (out.name, out.type, out.metadata) == (param.name, "dict", None)
        assert eval(out.value, {}) == {
            "type": kfp_type,
            "value": value,
            "metadata": {"resource_type": "brevon_dataset", "resource_id": 7, "resource_name": None,
                         "dataset_version_id": None, "is_latest": True},
        }


# One rule: the source default is the parsed value's literal, and the spec
# default is the text a container's argument parser turns into that value.
@pytest.mark.parametrize("type_, value, source, spec", [
    ("bool", "true", "True", "True"),
    ("bool", "FALSE", "False", "False"),
    ("int", "1_000", "1000", "1000"),
    ("int", "0x10", "16", "16"),
    ("float", "0.5", "0.5", "0.5"),
    ("float", "2", "2.0", "2.0"),
    ("str", "'abc'", "'abc'", "abc"),
    ("str", "None", "None", None),
    ("list", "[3, 'x']", "[3, 'x']", '[3, "x"]'),
    ("list", "[1,True]", "[1, True]", "[1, true]"),
    # Keys keep their order, as the notebook's dict has them.
    ("dict", "{'b': [1, None], 'a': True}", "{'b': [1, None], 'a': True}", '{"b": [1, null], "a": true}'),
    ("dict", "{'é': 1}", "{'é': 1}", '{"\\u00e9": 1}'),
    ("tuple", "(5,)", "(5,)", "[5]"),
    # An infinite float: its source is a literal, its spec what float() reads.
    ("float", "1e999", "1e999", "inf"),
    ("float", "-1e999", "-1e999", "-inf"),
    (None, "anything at all", "anything at all", "anything at all"),
])
def test_render_defaults(type_, value, source, spec):
    param = P(name="p", type=type_, value=value)
    assert druvok._render_default_for_source(param) == source
    assert druvok._render_default_for_spec(param) == spec


@pytest.mark.parametrize("type_, value", [
    ("bool", ""), ("bool", "yes"), ("bool", "1"),
    ("int", "abc"), ("int", "1.5"), ("int", "True"), ("int", "__import__('os').system('true')"),
    ("float", "nan"), ("float", "'1'"), ("float", "inf"),
    ("str", "123"), ("dict", "[1]"), ("dict", "{[1]: 2}"), ("list", "[1] + [2]"),
    ("tuple", "[1]"), ("tuple", "5"), ("tuple", "(1,"),
])
def test_default_must_be_a_literal_of_its_type(type_, value):
    param = P(name="p", type=type_, value=value)
    for render in (druvok._render_default_for_source, druvok._render_default_for_spec):
        with pytest.raises(ValueError, match="Default value of parameter 'p' is not a"):
            render(param)


# A dict, list or tuple value reaches a step as JSON, which has no infinite floats, bytes, sets or
# complex numbers and turns every key into text: such values would reach the container changed, or
# not at all. The one rule refuses them in each export, the script's too, with one message.
NOT_JSON = "^Default value of parameter 'p' is not JSON data"
INFINITE = "^Default value of parameter 'p' cannot be exported: it holds an infinite float, which a {} value cannot carry"


@pytest.mark.parametrize("type_, value, refusal", [
    ("list", "[1e999]", INFINITE), ("dict", "{'a': [-1e999]}", INFINITE), ("tuple", "(1e999,)", INFINITE),
    ("list", "[b'x']", NOT_JSON), ("dict", "{'k': {1, 2}}", NOT_JSON), ("list", "[1j]", NOT_JSON),
    ("tuple", "('a', b'x')", NOT_JSON), ("list", "[...]", NOT_JSON),
    ("dict", "{1: 'a'}", NOT_JSON + r" \(its dict keys must all be text\)"),
    ("dict", "{'a': {2: 'b'}}", NOT_JSON + r" \(its dict keys"), ("list", "[{'a': 1, 2: 'b'}]", NOT_JSON + r" \(its"),
    ("dict", "{None: 1}", NOT_JSON + r" \(its"), ("tuple", "({True: 1},)", NOT_JSON + r" \(its"),
])
def test_values_json_cannot_carry_are_refused_by_every_export(type_, value, refusal):
    refusal = refusal.format(type_)
    param = P(name="p", type=type_, value=value)
    for render in (druvok._render_default_for_source, druvok._render_default_for_spec):
        with pytest.raises(ValueError, match=refusal):
            render(param)
    comp = component("reads", "got = p", outputs=["got"])
    messages = []
    for run in (lambda: druvok.build_component_yaml(comp, [param], [], "img"),
                lambda: export(pipeline_of(comp, parameters=[param])),
                lambda: PyCodeTemplate().render(pipeline=pipeline_of(comp, parameters=[param]))):
        with pytest.raises(ValueError, match=refusal) as refused:
            run()
        messages.append(str(refused.value))
    assert messages[0] == messages[1] == messages[2] and messages[0].endswith(": " + repr(value))


# ---------------------------------------------------------------------------
# Container program
# ---------------------------------------------------------------------------


def program(func_name="component_Zm9v", parents=(), inputs=(), outputs=(), imports=(), cell_code="pass",
            parameters=()):
    return druvok._build_python_source(func_name, list(parents), list(inputs), list(outputs), list(imports),
                                       cell_code, list(parameters))


def run_program(text, tmp_path, path, *args):
    """Runs a program as its container does; returns (process result, output path)."""
    out = tmp_path / "o" / "data"
    res = run_command(["sh", "-ec", druvok._BOOTSTRAP, text, *args, "--component-Zm9v-outputs", str(out)], tmp_path,
                      path)
    return res, out


def test_program_of_an_empty_component(tmp_path, python3_on_path):
    text = program()
    assert text.startswith("import argparse\n") and "_deserialize_bool" not in text and "import json" not in text
    assert ("_parser = argparse.ArgumentParser(prog='Component Zm9v', description='', allow_abbrev=False, "
            "add_help=False, argument_default=argparse.SUPPRESS)") in text
    assert "\n    _source = 'pass'\n    _filename = \"<cell 'component_Zm9v'>\"\n" in text
    res, out = run_program(text, tmp_path, python3_on_path)
    assert res.returncode == 0, res.stderr
    assert load_artifact(out) == {}


def test_program_worked_example():
    text = program(parents=["component_YmFy"], parameters=[P(name="rate", type="float", value="0.5"),
                                                           P(name="verbose_mode", type="bool", value="true")])
    lines = text.split("\n")
    start = lines.index("_parameters = {")
    assert lines[start:start + 4] == ["_parameters = {", "    'rate': 0.5,", "    'verbose_mode': True,", "}"]
    start = lines.index("_converters = {")
    assert lines[start:start + 4] == ["_converters = {", "    'rate': float,", "    'verbose_mode': _deserialize_bool,", "}"]
    parser = [line for line in lines if line.lstrip().startswith("_parser")]
    assert parser == [
        "_parser = argparse.ArgumentParser(prog='Component Zm9v', description='', allow_abbrev=False, "
        "add_help=False, argument_default=argparse.SUPPRESS)",
        "_parser.add_argument(\"--component-YmFy-outputs\", dest=\"_component_YmFy_outputs_path\", type=str, "
        "required=True)",
        "    _parser.add_argument(\"--\" + _name, dest=_name, type=_type, required=False)",
        "_parser.add_argument(\"--component-Zm9v-outputs\", dest=\"_component_Zm9v_outputs_path\", "
        "type=_make_parent_dirs_and_return_path, required=True)",
    ]
    assert '    with open(_args["_component_YmFy_outputs_path"], mode="rb") as _reader:' in lines
    assert "distutils" not in text


def test_program_optional_blocks_and_cell_text():
    params = [P(name=n, type="bool", value="true") for n in ("a", "b", "c")]
    params += [P(name="d", type="dict", value="{}"), P(name="learning_rate", type="list", value="[]")]
    text = program(imports=["import os", "import re"], inputs=["x"], cell_code="if x:\n  \n\n    y = 1\n",
                   parameters=params)
    assert text.count("def _deserialize_bool(s) -> bool:") == 1
    assert text.count("\nimport json\n") == 1
    assert "\n    'learning_rate': json.loads,\n" in text
    assert "exec(compile('import os\\nimport re', \"<imports>\"" in text
    assert "for _name in ['x']:" in text
    assert "_source = 'if x:\\n  \\n\\n    y = 1\\n'\n" in text
    assert "<imports>" not in program(imports=[])


# Strings whose text spans lines, in every form Python has, and line ends of
# every kind: the container must compute exactly what the cell does.
MULTILINE_CELL = "\r\n".join([
    'sql = """SELECT *',
    "  FROM t",
    '    WHERE x = 1"""',
    "joined = 'first \\",
    "  second'",
    "if True:",
    "    nested = f'''{sql}",
    "  tail''' + \\",
    "        'after'",
    "    raw = rb'''\\",
    "    x'''\r    lone_cr = 1\n    lf = '''a",
    "b'''",
    "unbalanced = '''",
    "    def not_code():",
    "'''",
])


def test_program_keeps_every_string_and_line_end(tmp_path, python3_on_path):
    expected = {}
    exec(compile(MULTILINE_CELL, "<cell>", "exec"), {}, expected)
    names = ["sql", "joined", "nested", "raw", "lone_cr", "lf", "unbalanced"]
    assert sorted(expected) == sorted(names)
    text = program(outputs=names, cell_code=MULTILINE_CELL)
    assert "\r" not in text
    res, out = run_program(text, tmp_path, python3_on_path)
    assert res.returncode == 0, res.stderr
    assert load_artifact(out) == expected


def test_cell_code_that_does_not_compile_fails_as_the_cell_does(tmp_path, python3_on_path):
    for i, code in enumerate(['x = """never closed', "if x:\n  a\n b", "x = (1,\n"]):
        text = program(cell_code=code)
        compile(text, "<program>", "exec")
        (tmp_path / str(i)).mkdir()
        res, _ = run_program(text, tmp_path / str(i), python3_on_path)
        assert res.returncode == 1 and "Error" in res.stderr.splitlines()[-1], res.stderr


@pytest.mark.parametrize("field, value", [
    ("func_name", "component_a/b"), ("parents", ["component_a b"]), ("inputs", ["x; import os"]),
    ("inputs", ["class"]), ("outputs", ["1x"]), ("outputs", [3]),
])
def test_program_refuses_names_that_are_not_identifiers(field, value):
    with pytest.raises(ValueError, match="is not a valid Python identifier"):
        program(**{field: value})


@pytest.mark.parametrize("name", ["a-b", "_private", "café", "1x", "class", "x y", 'x=1):\n    import os\n#'])
def test_program_refuses_parameter_names_argo_or_python_refuse(name):
    with pytest.raises(ValueError, match="cannot be exported: a parameter name starts with an ASCII letter"):
        program(parameters=[P(name=name, type="int", value="1")])


def test_program_refuses_duplicate_parameters_and_untyped_ones():
    with pytest.raises(ValueError, match="Parameter 'n' is given more than once"):
        program(parameters=[P(name="n", type="int", value="1"), P(name="n", type="str", value="'x'")])
    for bad in (P(name="x", value="1"), P(name="x", type="tuple", value="(1,)")):
        with pytest.raises(ValueError, match="Parameter 'x' has a type that cannot be exported"):
            program(parameters=[bad])
    with pytest.raises(ValueError, match="Default value of parameter 'n'"):
        program(parameters=[P(name="n", type="int", value="__import__('os').getpid()")])
    with pytest.raises(TypeError, match="Argument 'inputs' must be list, got tuple"):
        druvok._build_python_source("component_a", [], ("x",), [], [], "pass", [])
    with pytest.raises(TypeError, match="Argument 'cell_code' must be str"):
        druvok._build_python_source("component_a", [], [], [], [], None, [])


ALL_PARAMS = [
    P(name="count", type="int", value="3"),
    P(name="rate", type="float", value="0.5"),
    P(name="flag", type="bool", value="false"),
    P(name="label", type="str", value="plain text"),
    P(name="cfg", type="dict", value="{'k': [1, None]}"),
    P(name="items", type="list", value="['a']"),
    P(name="pair", type="tuple", value="(1, 2)"),
    # Names the program itself used to bind: the cell must see the parameters.
    P(name="cloudpickle", type="str", value="'param'"),
    P(name="Dict", type="int", value="7"),
    P(name="reader", type="bool", value="true"),
    # An option of argparse's own.
    P(name="help", type="int", value="9"),
]
CHILD_CODE = "\n".join([
    "import math",
    "result = (math.floor(x * count), rate, flag, label, cfg, items, pair, y_missing)",
    "if flag:",
    "    result = ('flag', result)",
    "shadowed = (cloudpickle, Dict, reader, help)",
    "run_id = os.environ.get('KUBEFLOW_RUN_ID')",
    "writer = 'a cell name'",
])


def resolve_standalone(args, values):
    """Resolve the placeholders of a standalone component definition's arguments."""
    out = []
    for arg in args:
        if isinstance(arg, str):
            out.append(arg)
        elif "inputPath" in arg or "outputPath" in arg:
            out.append(values[arg.get("inputPath") or arg.get("outputPath")])
        elif "if" in arg:
            if arg["if"]["cond"]["isPresent"] in values:
                out.extend(resolve_standalone(arg["if"]["then"], values))
        elif "concat" in arg:
            out.append("".join(resolve_standalone(arg["concat"], values)))
        else:
            out.append(values[arg["inputValue"]])
    return out


def run_standalone(spec, tmp_path, values, path, extra_env=None, install=False):
    """Run a standalone component's command; without `install`, the program alone."""
    container = spec["implementation"]["container"]
    command = container["command"] if install else container["command"][3:]
    return run_command(command + resolve_standalone(container["args"], values), tmp_path, path, extra_env)


def test_component_program_runs(tmp_path, python3_on_path):
    child = component("child", CHILD_CODE, parents=["parent", "other"], inputs=["x", "y_missing"],
                      outputs=["result", "x", "count", "run_id", "unbound", "shadowed", "writer"],
                      imports=["os = __import__('importlib').import_module('os')"])
    spec = druvok.build_component_spec_dict(child, ALL_PARAMS, [], "python:3.11")
    assert spec["implementation"]["container"]["command"][3:6] == ["sh", "-ec", druvok._BOOTSTRAP]
    parent_inputs = [i["name"] for i in spec["inputs"] if i["type"] == "pkl"]
    assert parent_inputs == ["component-parent-outputs", "component-other-outputs"]
    for name, payload in zip(parent_inputs, [{"x": 1.0, "y_missing": None}, {"x": 2.5}]):
        with open(tmp_path / name, "wb") as writer:
            cloudpickle.dump(payload, writer)
    out_path = str(tmp_path / "out" / "nested" / "data")
    values = {name: str(tmp_path / name) for name in parent_inputs}
    values["component-child-outputs"] = out_path

    # Every parameter left out: the defaults of the function's signature apply.
    res = run_standalone(spec, tmp_path, values, python3_on_path, {"KUBEFLOW_RUN_ID": "run-7"})
    assert res.returncode == 0, res.stderr
    assert load_artifact(out_path) == {
        # A later parent's value replaces an earlier one's.
        "result": (7, 0.5, False, "plain text", {"k": [1, None]}, ["a"], [1, 2], None),
        "x": 2.5, "count": 3, "run_id": "run-7", "shadowed": ("param", 7, True, 9),
        "writer": "a cell name",
    }

    # Every parameter given on the command line, as Kubeflow Pipelines passes them.
    given = {"count": "2", "rate": "1.5", "flag": "YES", "label": "other", "cfg": '{"a": 1}', "items": "[]",
             "pair": "[3]", "help": "4"}
    res = run_standalone(spec, tmp_path, dict(values, **given), python3_on_path)
    assert res.returncode == 0, res.stderr
    assert load_artifact(out_path)["result"] == ("flag", (5, 1.5, True, "other", {"a": 1}, [], [3], None))
    assert load_artifact(out_path)["shadowed"] == ("param", 7, True, 4)

    res = run_standalone(spec, tmp_path, dict(values, flag="maybe"), python3_on_path)
    assert res.returncode != 0
    assert "invalid _deserialize_bool value: 'maybe'" in res.stderr


def test_component_without_requirements_installs_cloudpickle(tmp_path, python3_on_path):
    # The program needs cloudpickle even when the cell needs nothing: it is
    # installed at the version this environment has (here: already there, so
    # pip succeeds without an index).
    comp = component("solo", "z = 6 * 7", outputs=["z"])
    spec = yaml.safe_load(druvok.build_component_yaml(comp, [], [], "python:3.11"))
    command = spec["implementation"]["container"]["command"]
    assert command[:2] == ["sh", "-c"] and command[3:6] == ["sh", "-ec", druvok._BOOTSTRAP]
    assert command[2] == druvok._pip_install_wrapper([CLOUDPICKLE_PIN])
    out_path = str(tmp_path / "o" / "data")
    res = run_standalone(spec, tmp_path, {"component-solo-outputs": out_path}, python3_on_path,
                         {"PIP_NO_INDEX": "1"}, install=True)
    assert res.returncode == 0, res.stderr
    assert load_artifact(out_path) == {"z": 42}

    # A requirement that names cloudpickle is kept as the user wrote it.
    for requirements in (["numpy", "CloudPickle>=2"], ["Cloudpickle==3.0.0 ; python_version > '3'"]):
        spec = druvok.build_component_spec_dict(comp, [], requirements, "img")
        assert spec["implementation"]["container"]["command"][2] == druvok._pip_install_wrapper(requirements)
    spec = druvok.build_component_spec_dict(comp, [], ["numpy"], "img")
    assert spec["implementation"]["container"]["command"][2] == druvok._pip_install_wrapper(
        ["numpy", CLOUDPICKLE_PIN])


def test_pip_install_wrapper_quotes_and_falls_back(tmp_path):
    # A stand-in python3 records its arguments and only succeeds with --user.
    path = path_with_python3(tmp_path / "bin", 'printf "%s\\n" "$PIP_DISABLE_PIP_VERSION_CHECK" "$@" >> "$ARGS_LOG"\n'
                                               'for last; do :; done\n[ "$last" = "--user" ]\n')
    requirements = ["a'b", "c d", "$(touch pwned)"]
    prefix = druvok._pip_install_wrapper(requirements)
    assert prefix.startswith("(PIP_DISABLE_PIP_VERSION_CHECK=1 python3 -m pip install --quiet "
                             "--no-warn-script-location 'a'\\''b' 'c d' '$(touch pwned)' || ")
    assert prefix.endswith(" --user) && \"$0\" \"$@\"")
    log = tmp_path / "args.log"
    res = run_command(["sh", "-c", prefix, "sh", "-c", "echo ran \"$0\" \"$1\"", "arg0", "arg1"], tmp_path, path,
                      {"ARGS_LOG": str(log)})
    assert res.returncode == 0, res.stderr
    assert res.stdout == "ran arg0 arg1\n"
    base = ["1", "-m", "pip", "install", "--quiet", "--no-warn-script-location"] + requirements
    assert log.read_text().splitlines() == base + base + ["--user"]
    assert not (tmp_path / "pwned").exists()


# ---------------------------------------------------------------------------
# Standalone component definition
# ---------------------------------------------------------------------------


def test_component_spec_dict_shapes():
    bare = druvok.build_component_spec_dict(component("solo"), [], [], "img")
    own = druvok._func_name("solo")
    assert list(bare) == ["name", "metadata", "outputs", "implementation"]
    assert bare["name"] == "Component " + own[len("component_"):].replace("_", " ")
    assert bare["outputs"] == [{"name": "component-solo-outputs", "type": "pkl"}]
    container = bare["implementation"]["container"]
    assert list(container) == ["image", "command", "args"]
    assert container["image"] == "img"
    assert container["args"] == ["--" + own.replace("_", "-") + "-outputs", {"outputPath": "component-solo-outputs"}]
    assert len(container["command"]) == 7

    with_parents = druvok.build_component_spec_dict(component("c", parents=["p"]), [], ["x"], "img")
    assert with_parents["inputs"] == [{"name": "component-p-outputs", "type": "pkl"}]

    spec = druvok.build_component_spec_dict(
        component("c"), [P(name="my_t", type="tuple", value="(1,)"), P(name="s", type="str", value="None")], [], "i")
    # A None default is left out, as Kubeflow Pipelines does.
    assert spec["inputs"] == [{"name": "my_t", "type": "JsonArray", "default": "[1]", "optional": True},
                              {"name": "s", "type": "String", "optional": True}]
    assert spec["implementation"]["container"]["args"][0] == {
        "if": {"cond": {"isPresent": "my_t"}, "then": [{"concat": ["--my_t=", {"inputValue": "my_t"}]}]}}
    assert druvok.build_component_spec_dict(component("solo"), [], [], "img") == bare
    # b64encode("abc") is YWJj.
    assert druvok.build_component_spec_dict(component("abc"), [], [], "img")["name"] == "Component YWJj"


def test_long_and_non_ascii_names_give_short_artifact_names():
    for name in ["x" * 200, "é" * 100, "名" * 100]:
        spec = druvok.build_component_spec_dict(component(name, parents=[name + "2"]), [], [], "img")
        for io_spec in spec["inputs"] + spec["outputs"]:
            assert len(io_spec["name"]) <= 71 and DNS_LABEL.match(io_spec["name"])


def test_parents_sharing_a_name_or_listed_twice():
    comp = component("c", parents=[("train", "t1"), ("train", "t2"), ("train", "t1"), ("Train", "t3")],
                     outputs=["x"])
    spec = druvok.build_component_spec_dict(comp, [], [], "img")
    inputs = [i["name"] for i in spec["inputs"]]
    assert len(inputs) == 3 == len(set(inputs))
    flags = [a for a in spec["implementation"]["container"]["args"] if isinstance(a, str)]
    assert len(flags) == 4 == len(set(flags))
    compile(spec["implementation"]["container"]["command"][-1], "<program>", "exec")


@pytest.mark.parametrize("status", ["failed", "invalid", "running", ""])
def test_component_that_did_not_run_successfully_is_refused(status):
    comp = component("check", "raise ValueError()", parents=["scale"], status=status)
    for export_one in (lambda: druvok.build_component_yaml(comp, [], [], "img"),
                       lambda: export(pipeline_of(component("scale"), comp))):
        with pytest.raises(ValueError, match="Component 'check' cannot be exported: its last run did not succeed"):
            export_one()
    # The status may also be given as the enumeration member.
    from ostrel_core.misc import OstrelComponentStatus
    ok = component("c")
    ok.execution_status = OstrelComponentStatus.SUCCESSFUL
    druvok.build_component_spec_dict(ok, [], [], "img")


def test_component_spec_dict_argument_checks():
    comp = component("c")
    with pytest.raises(TypeError, match="Argument 'requirements' must be list, got NoneType"):
        druvok.build_component_spec_dict(comp, [], None, "img")
    with pytest.raises(TypeError, match="Argument 'docker_image' must be str, got NoneType"):
        druvok.build_component_spec_dict(comp, [], [], None)
    with pytest.raises(TypeError, match="Argument 'parameters' must be list, got tuple"):
        druvok.build_component_spec_dict(comp, (), [], "img")
    with pytest.raises(KeyError):
        druvok.build_component_spec_dict(
            OstrelComponentModel(identifier="i", name="n", parents=[{"id": "x"}], execution_status="successful"),
            [], [], "img")


def test_component_yaml_without_parameters_refuses_a_cell_that_reads_them(shell):
    cells = [
        ("source", "id-src", "import math\nbase = 2", []),
        ("reads", "id-reads", "def scaled(v):\n    return v * lr\nresult = scaled(base) + math.pi + epochs\n"
                              "display(__name__)", ["id-src"]),
        ("binds", "id-binds", "class K:\n    size = base\ndef g():\n    global made\n    made = 1\ng()\n"
                              "value = [made for _ in range(2)] + [len(str(K.size)), math.floor(1.5)]", ["id-src"]),
    ]
    comps = run_cells(shell, cells, {"lr": 0.5, "epochs": 3})
    reads, binds = (comps[i].to_model() for i in ("id-reads", "id-binds"))
    with pytest.raises(ValueError, match=r"^Component 'reads' cannot be exported without its parameters: its cell "
                                         r"reads 'epochs', 'lr', .* parameters=\[\.\.\.\]\); an empty list exports"):
        druvok.build_component_yaml(reads, requirements=[])
    # Under future annotations no annotation is read.
    annotated = component("annotated", "from __future__ import annotations\ndef f(x: Undefined) -> Other:\n"
                                       "    y: Local = x\n    return y\nz: Missing = f(1)", outputs=["f", "z"])
    params = [P(name="lr", type="float", value="0.5"), P(name="epochs", type="int", value="3")]
    for component_, parameters in [(reads, params), (reads, []), (binds, None), (annotated, None)]:
        druvok.build_component_yaml(component_, parameters, [], "img")


def test_ostrel_annotation():
    comp = component("c", "x = 1")
    payload = json.loads(druvok._build_ostrel_annotation(comp))
    assert list(payload) == ["version", "component"]
    assert payload["version"] == _fetchVersion()
    decoded = json.loads(base64.b64decode(payload["component"]))
    assert list(decoded.items()) == [("identifier", "id-c"), ("name", "c"), ("cell_code", "x = 1"),
                                     ("type", "CodeCell"), ("headercolor", "#abcdef")]


def test_component_yaml_defaults_from_environment(monkeypatch):
    calls = []

    def freeze(**kwargs):
        calls.append(kwargs)
        return ["cloudpickle==3.0.0"]

    monkeypatch.setattr(druvok, "get_pip_freeze", freeze)
    monkeypatch.setattr(druvok, "get_python_version", lambda: "3.10")
    comp = component("c", parents=["p"])
    params = [P(name="n", type="int", value="1")]
    text = druvok.build_component_yaml(comp, params)
    assert calls == [{"exclude_editable": True, "skip": ["ostrel-core"]}]
    spec = yaml.safe_load(text)
    assert spec == druvok.build_component_spec_dict(comp, params, ["cloudpickle==3.0.0"], "python:3.10")
    assert list(spec) == ["name", "metadata", "inputs", "outputs", "implementation"]
    assert spec["implementation"]["container"]["command"][2] == druvok._pip_install_wrapper(["cloudpickle==3.0.0"])
    assert text == yaml.dump(spec, Dumper=druvok._YamlDumper, sort_keys=False)

    calls.clear()
    empty = yaml.safe_load(druvok.build_component_yaml(comp, requirements=[], docker_image=""))
    assert calls == []
    assert empty["implementation"]["container"]["command"][2] == druvok._pip_install_wrapper([CLOUDPICKLE_PIN])
    assert empty["implementation"]["container"]["image"] == "python:3.10"
    assert "inputs" in empty  # the parent artifact

    monkeypatch.setattr(druvok, "get_pip_freeze", lambda **kw: ("a==1",))
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        druvok.build_component_yaml(comp)
    with pytest.raises(TypeError, match=r"Argument 'docker_image' must be one of \[str, NoneType\]"):
        druvok.build_component_yaml(comp, [], [], 3)


# ---------------------------------------------------------------------------
# Workflow component templates
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("arg, expected", [
    ("--flag", ["--flag"]),
    ({"inputPath": "p_outputs"}, ["/tmp/inputs/p_outputs/data"]),
    ({"inputPath": 5}, ["/tmp/inputs/5/data"]),
    ({"outputPath": "f_outputs"}, ["/tmp/outputs/f_outputs/data"]),
    ({"inputPath": "a", "outputPath": "b"}, ["/tmp/inputs/a/data"]),
    ({"inputValue": "n"}, ["{{inputs.parameters.n}}"]),
    ({"if": {"cond": {"isPresent": "n"}, "then": ["--n", {"inputValue": "n"}]}}, ["--n", "{{inputs.parameters.n}}"]),
    ({"if": {"then": []}}, []),
    ({"if": {"then": [{"if": {"then": ["a", {"outputPath": "o"}]}}]}}, ["a", "/tmp/outputs/o/data"]),
])
def test_resolve_arg_for_workflow(arg, expected):
    assert druvok._resolve_arg_for_workflow(arg) == expected


def test_resolve_arg_failures():
    for bad in ({"other": 1}, 5, {"if": {"then": [7]}}):
        with pytest.raises(ValueError, match="Unsupported component spec arg: "):
            druvok._resolve_arg_for_workflow(bad)
    with pytest.raises(ValueError, match=re.escape("Unsupported component spec arg: {'other': 1}")):
        druvok._resolve_args_for_workflow(["a", {"other": 1}])
    with pytest.raises(TypeError):
        druvok._resolve_arg_for_workflow({"inputValue": 3})


def test_workflow_template_pieces():
    assert druvok._component_workflow_template_inputs([], []) is None
    params = [P(name="b", type="int", value="1"), P(name="a", type="int", value="2")]
    inputs = druvok._component_workflow_template_inputs(["component-p-outputs"], params)
    assert inputs == {
        "parameters": [{"name": "a"}, {"name": "b"}],
        "artifacts": [{"name": "component-p-outputs", "path": "/tmp/inputs/component-p-outputs/data"}],
    }
    assert druvok._component_workflow_template_outputs("component-c-1a2b3c4d", "component-c-outputs") == {
        "artifacts": [{"name": "component-c-1a2b3c4d-outputs", "path": "/tmp/outputs/component-c-outputs/data"}]}
    assert json.loads(druvok._component_arguments_parameters_annotation(params)) == {
        "a": "{{inputs.parameters.a}}", "b": "{{inputs.parameters.b}}"}
    with pytest.raises(TypeError, match="Argument 'template_name' must be str"):
        druvok._component_workflow_template_outputs(None, "x")


def test_workflow_component_template():
    comp = component("c", parents=["p"])
    params = [P(name="n", type="int", value="1")]
    tmpl = druvok._build_workflow_component_template(comp, params, ["r==1"], "img:1")
    assert list(tmpl) == ["name", "container", "inputs", "outputs", "metadata"]
    assert tmpl["name"] == "component-c"
    assert list(tmpl["container"]) == ["args", "command", "env", "image"]
    assert tmpl["container"]["env"] == [{"name": "KUBEFLOW_RUN_ID", "value": "{{workflow.uid}}"}]
    spec = druvok.build_component_spec_dict(comp, params, ["r==1"], "img:1")
    assert tmpl["container"]["command"] == spec["implementation"]["container"]["command"]
    assert tmpl["inputs"]["artifacts"] == [{"name": "component-p-outputs",
                                            "path": "/tmp/inputs/component-p-outputs/data"}]
    assert tmpl["outputs"]["artifacts"] == [{"name": "component-c-outputs",
                                             "path": "/tmp/outputs/component-c-outputs/data"}]
    annotations = tmpl["metadata"]["annotations"]
    assert list(annotations) == ["ostrel", KFP + "/component_spec", KFP + "/component_ref",
                                 KFP + "/arguments.parameters"]
    assert json.loads(annotations[KFP + "/component_spec"]) == spec
    digest = hashlib.sha256(druvok.build_component_yaml(comp, params, ["r==1"], "img:1").encode()).hexdigest()
    assert json.loads(annotations[KFP + "/component_ref"]) == {"digest": digest, "url": "component.yaml"}
    assert tmpl["metadata"]["labels"] == {KFP + "/kfp_sdk_version": "1.8.22", KFP + "/pipeline-sdk-type": "kfp",
                                          KFP + "/enable_caching": "true"}
    assert druvok._build_workflow_component_template(comp, params, ["r==1"], "img:1") == tmpl
    named = druvok._build_workflow_component_template(comp, params, ["r==1"], "img:1", "component-c-0a0b0c0d")
    assert named["name"] == "component-c-0a0b0c0d"
    assert named["outputs"]["artifacts"][0]["name"] == "component-c-0a0b0c0d-outputs"

    bare = druvok._build_workflow_component_template(component("c"), [], [], "img")
    assert list(bare) == ["name", "container", "outputs", "metadata"]
    assert len(bare["metadata"]["annotations"]) == 3
    with pytest.raises(TypeError, match="Argument 'docker_image' must be str"):
        druvok._build_workflow_component_template(comp, [], [], None)


# ---------------------------------------------------------------------------
# Workflow pipeline document
# ---------------------------------------------------------------------------


def make_pipeline():
    load = component("load", "x = 40\nnoise = 'ñ✓'", outputs=["x", "noise"])
    add = component("add", "y = x + count\nif flag:\n    y = -y", parents=["load"], inputs=["x"], outputs=["y"])
    report = component(
        "report ✓ data",
        "import os\nsummary = (x, y, label, pair, cfg, dataset['metadata']['resource_id'], os.environ['KUBEFLOW_RUN_ID'])",
        parents=["add", "load"], inputs=["x", "y"], outputs=["summary"],
        imports=["json = __import__('importlib').import_module('json')"])
    params = [
        P(name="label", type="str", value="hello"),
        P(name="count", type="int", value="2"),
        P(name="flag", type="bool", value="False"),
        P(name="pair", type="tuple", value="(1, 'a')"),
        P(name="cfg", type="dict", value="{'k': [True, None]}"),
        P(name="dataset", type="str", value="'ds'",
          metadata=OstrelParameterMetadataModel(resource_type="brevon_dataset", resource_id=11)),
    ]
    # Components listed out of order: the export sorts them.
    return OstrelPipelineModel(identifier="3f2a9c_E-77-aa", parameters=params,
                               python_requirements=["cloudpickle"],
                               graph={"components": [report, add, load]})


def test_pipeline_document_structure(monkeypatch):
    monkeypatch.setattr(druvok, "get_python_version", lambda: "3.12")
    pipeline = make_pipeline()
    doc = yaml.safe_load(druvok.build_pipeline_yaml(pipeline))
    assert [c.name for c in pipeline.graph.components] == ["load", "add", "report ✓ data"]
    assert list(doc) == ["apiVersion", "kind", "metadata", "spec"]
    assert (doc["apiVersion"], doc["kind"]) == ("argoproj.io/v1alpha1", "Workflow")
    meta = doc["metadata"]
    assert meta["generateName"] == "pipeline-3f2a9c-e-"
    assert list(meta["annotations"]) == [KFP + "/kfp_sdk_version", KFP + "/pipeline_compilation_time",
                                         KFP + "/pipeline_spec"]
    assert meta["labels"] == {KFP + "/kfp_sdk_version": "1.8.22"}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", meta["annotations"][KFP + "/pipeline_compilation_time"])
    pipeline_spec = json.loads(meta["annotations"][KFP + "/pipeline_spec"])
    assert pipeline_spec["name"] == "pipeline_3f2a9c_E"
    assert [(i["name"], i["type"], i["default"]) for i in pipeline_spec["inputs"]] == [
        ("label", "String", "hello"), ("count", "Integer", "2"), ("flag", "Boolean", "False"),
        ("pair", "JsonArray", '[1, "a"]'), ("cfg", "JsonObject", '{"k": [true, null]}'),
        ("dataset", "JsonObject", json.dumps({"type": "String", "value": "'ds'",
                                              "metadata": {"resource_type": "brevon_dataset", "resource_id": 11,
                                                           "resource_name": None, "dataset_version_id": None,
                                                           "is_latest": None}}))]
    spec = doc["spec"]
    assert list(spec) == ["entrypoint", "templates", "arguments", "serviceAccountName"]
    assert spec["entrypoint"] == "pipeline-3f2a9c-e"
    assert spec["serviceAccountName"] == "pipeline-runner"
    names = [t["name"] for t in spec["templates"]]
    report_t = druvok._k8s_name("component-report ✓ data")
    assert names == ["component-add", "component-load", report_t, "pipeline-3f2a9c-e"]
    assert report_t.startswith("component-report-data-")
    assert all(t["container"]["image"] == "python:3.12" for t in spec["templates"][:-1])
    assert [a["name"] for a in spec["arguments"]["parameters"]] == [p.name for p in pipeline.parameters]
    dag = spec["templates"][-1]
    assert [p["name"] for p in dag["inputs"]["parameters"]] == sorted(p.name for p in pipeline.parameters)
    by_name = {t["name"]: t for t in dag["dag"]["tasks"]}
    assert list(by_name) == sorted(names[:-1])
    report = by_name[report_t]
    assert report["dependencies"] == ["component-add", "component-load"]
    assert report["arguments"]["artifacts"] == [
        {"name": "component-add-outputs", "from": "{{tasks.component-add.outputs.artifacts.component-add-outputs}}"},
        {"name": "component-load-outputs",
         "from": "{{tasks.component-load.outputs.artifacts.component-load-outputs}}"}]
    assert "dependencies" not in by_name["component-load"] and "artifacts" not in by_name["component-load"]["arguments"]


def test_pipeline_runs_locally(tmp_path, this_python):
    doc = export(make_pipeline(), "python:3.11")
    produced, order = run_workflow(doc, tmp_path, this_python)
    report_t = druvok._k8s_name("component-report ✓ data")
    assert order.index("component-load") < order.index("component-add") < order.index(report_t)
    outputs = outputs_by_identifier(doc, produced)
    assert outputs == {
        "id-report ✓ data": {"summary": (40, 42, "hello", [1, "a"], {"k": [True, None]}, 11, "uid-1234")},
        "id-add": {"y": 42},
        "id-load": {"x": 40, "noise": "ñ✓"},
    }


@pytest.mark.parametrize("names", [
    ["data a", "data G"],                    # lower-cased, the same
    ["train", "train", "TRAIN"],             # the same name twice
    ["a" * 37, "a" * 38, "é" * 19, "名" * 14, "x" * 85, "y" * 200],  # long names
    ["component", "pipeline-p", "p"],
])
def test_component_names_become_unique_kubernetes_names(names, tmp_path, this_python):
    comps = [component(n, f"v{i} = {i}", identifier=f"id{i}", outputs=[f"v{i}"]) for i, n in enumerate(names)]
    # Each depends on the one before: a chain over the same or similar names.
    for i in range(1, len(comps)):
        comps[i].parents = [{"id": f"id{i - 1}", "name": names[i - 1]}]
        comps[i].inputs = [f"v{i - 1}"]
    doc = export(pipeline_of(*comps, identifier="p"))  # checked by Argo's rules
    assert len(doc["spec"]["templates"]) == len(names) + 1
    produced, order = run_workflow(doc, tmp_path, this_python)
    assert outputs_by_identifier(doc, produced) == {f"id{i}": {f"v{i}": i} for i in range(len(names))}


@pytest.mark.parametrize("identifier, entrypoint", [
    ("My Pipeline.v2", "pipeline-my-pipeline-v2"),
    ("Ab_C-1-2", "pipeline-ab-c"),
    ("✓", "pipeline"),
    ("Ünïcode Ⅳ", "pipeline-unicode-iv"),
    ("x" * 80, "pipeline-" + "x" * 48),
])
def test_pipeline_identifier_becomes_a_kubernetes_name(identifier, entrypoint):
    doc = export(pipeline_of(component("a"), identifier=identifier))
    assert doc["spec"]["entrypoint"] == entrypoint
    assert doc["metadata"]["generateName"] == entrypoint + "-"
    assert json.loads(doc["metadata"]["annotations"][KFP + "/pipeline_spec"])["name"] == (
        "pipeline_" + identifier.split("-", 1)[0])


def test_pipeline_refusals():
    with pytest.raises(ValueError, match="Pipeline 'empty' has no components"):
        druvok.build_pipeline_yaml(pipeline_of(identifier="empty"), "img")
    orphan = component("child", parents=[("ghost", "id-ghost")])
    with pytest.raises(ValueError, match=r"Parent 'ghost' \(identifier 'id-ghost'\) of component 'child' is not a "
                                         r"component of the pipeline"):
        druvok.build_pipeline_yaml(pipeline_of(component("a"), orphan), "img")
    with pytest.raises(ValueError, match="Components 'a' and 'b' have the same identifier 'same'"):
        druvok.build_pipeline_yaml(pipeline_of(component("a", identifier="same"), component("b", identifier="same")),
                                   "img")
    for params, message in [([P(name="n", type="int", value="1"), P(name="n", type="int", value="2")],
                             "Parameter 'n' is given more than once"),
                            ([P(name="café", type="int", value="1")], "Parameter name 'café' cannot be exported"),
                            ([P(name="_p", type="int", value="1")], "Parameter name '_p' cannot be exported"),
                            ([P(name="t", type="tuple", value="5")], "is not a tuple literal"),
                            ([P(name="d", type="dict", value="{'b': b'x'}")], "is not JSON data")]:
        with pytest.raises(ValueError, match=message):
            druvok.build_pipeline_yaml(pipeline_of(component("a"), parameters=params), "img")


def test_pipeline_edge_cases():
    plain = pipeline_of(component("a"), identifier="x-1")
    doc = export(plain)
    assert doc["spec"]["templates"][-1]["dag"]["tasks"] == [{"name": "component-a", "template": "component-a"}]
    assert doc["spec"]["arguments"] == {"parameters": []}
    assert json.loads(doc["metadata"]["annotations"][KFP + "/pipeline_spec"]) == {"name": "pipeline_x"}

    # A None default has no value (given when the run is submitted), as Kubeflow Pipelines writes it.
    none = export(pipeline_of(component("a"), parameters=[P(name="s", type="str", value="None")]))
    assert none["spec"]["arguments"]["parameters"] == [{"name": "s"}]
    assert json.loads(none["metadata"]["annotations"][KFP + "/pipeline_spec"])["inputs"] == [
        {"name": "s", "optional": True, "type": "String"}]

    # A parent listed twice is one dependency and one artifact.
    twice = export(pipeline_of(component("a"), component("b", parents=["a", "a"])))
    (task_b,) = [t for t in twice["spec"]["templates"][-1]["dag"]["tasks"] if t["name"] == "component-b"]
    assert task_b["dependencies"] == ["component-a"] and len(task_b["arguments"]["artifacts"]) == 1

    # Two exports differ only in the compilation time.
    first = druvok.build_pipeline_yaml(make_pipeline(), "img")
    second = druvok.build_pipeline_yaml(make_pipeline(), "img")
    strip = re.compile(r"pipeline_compilation_time: '[^']*'")
    assert strip.sub("", first) == strip.sub("", second)

    with pytest.raises(TypeError, match=r"Argument 'docker_image' must be one of \[str, NoneType\]"):
        druvok.build_pipeline_yaml(plain, b"img")
    with pytest.raises(TypeError, match="Argument 'components' must be list, got tuple"):
        druvok._build_pipeline_dag_template("e", (), [])


# ---------------------------------------------------------------------------
# One parameter rule for the three outputs
# ---------------------------------------------------------------------------

SAME_EVERYWHERE = [
    ("bool", "true", True), ("bool", "FALSE", False), ("int", "1_000", 1000), ("int", "0x10", 16),
    ("float", "2", 2.0), ("float", "-0.25", -0.25), ("str", "'a b'", "a b"), ("str", "multi\nline", "multi\nline"),
    ("dict", "{'k': [1, None, True]}", {"k": [1, None, True]}), ("list", "['x', 2.5]", ["x", 2.5]),
    ("dict", "{'zeta': {'y': 1, 'b': 2}, 'alpha': 3}", {"zeta": {"y": 1, "b": 2}, "alpha": 3}),
    ("float", "1e999", float("inf")), ("float", "-1e999", float("-inf")),
]


def same_order(values, expected):
    """Equal, and every dict's keys in the same order."""
    def keys(v):
        return [(k, keys(x)) for k, x in v.items()] if isinstance(v, dict) else None
    return values == expected and keys(values) == keys(expected)


def test_one_parameter_rule_for_script_component_and_workflow(tmp_path, this_python, python3_on_path):
    params = [P(name=f"p{i}", type=t, value=v) for i, (t, v, _) in enumerate(SAME_EVERYWHERE)]
    expected = {f"p{i}": value for i, (_, _, value) in enumerate(SAME_EVERYWHERE)}
    code = "values = {" + ", ".join(f"'{n}': {n}" for n in expected) + "}"
    comp = component("values", code, outputs=["values"])

    namespace = {}
    exec(PyCodeTemplate().render(pipeline=pipeline_of(comp, parameters=params)), namespace)
    assert same_order(namespace["PARAMETERS"], expected)
    assert all(type(namespace[n]) is type(v) for n, v in expected.items())

    # The standalone component, with its defaults.
    spec = druvok.build_component_spec_dict(comp, params, [], "img")
    out = str(tmp_path / "standalone" / "data")
    res = run_standalone(spec, tmp_path, {"component-values-outputs": out}, python3_on_path)
    assert res.returncode == 0, res.stderr
    assert same_order(load_artifact(out)["values"], expected)

    # The workflow, with its arguments.
    doc = export(pipeline_of(comp, parameters=params))
    produced, _ = run_workflow(doc, tmp_path / "wf", this_python)
    values = outputs_by_identifier(doc, produced)["id-values"]["values"]
    assert same_order(values, expected) and all(type(values[n]) is type(v) for n, v in expected.items())


# ---------------------------------------------------------------------------
# End to end: cells run in-process, exported, each step in a bare Python
# ---------------------------------------------------------------------------


def run_cells(shell, cells, parameters):
    """Run cells (name, identifier, code, parent identifiers) as a pipeline runner does; models by identifier."""
    comps = {}
    for name, identifier, code, parent_ids in cells:
        comp = OstrelComponentCodeCell(identifier, name, code, ipython_shell=shell)
        modules, inputs = {}, {}
        for parent_id in parent_ids:
            parent = comps[parent_id]
            comp.add_parent(parent.id, parent.name)
            modules.update(parent.module_statements or {})
            inputs.update(parent.non_module_outputs or {})
        comp.execute(modules, inputs, parameters, False)
        comps[identifier] = comp
    return comps


DIAMOND = [
    ("Load data", "id-load", "\n".join([
        "import json",
        "rows = [3, 1, 4, 1, 5]",
        'query = """SELECT *',
        "  FROM t",
        '    WHERE n > 1"""',
        "note = 'first \\",
        "  second'",
    ]), []),
    ("train", "id-train-1", "\n".join([
        "model_b = sum(rows) * count + rate",
        'label_b = f"""{label}',
        '  {flag}"""',
        "cloudpickle = 'a cell variable'",
    ]), ["id-load"]),
    ("train", "id-train-2", "\r\n".join([
        "if flag:",
        "    model_c = max(rows) * rate",
        "else:",
        "    model_c = -1.0",
        "doc = '''kept",
        "\tas it is'''\rlast = json.dumps(rows)",
    ]), ["id-load"]),
    ("Report ✓ des données " + "x" * 60, "id-report", "\n".join([
        "report = (model_b, model_c, query, note, label_b, doc, last, count, rate, flag, label)",
    ]), ["id-train-1", "id-train-2", "id-load"]),
]
DIAMOND_PARAMETERS = [P(name="count", type="int", value="3"), P(name="rate", type="float", value="2"),
                      P(name="flag", type="bool", value="true"), P(name="label", type="str", value="two\nlines")]


def test_diamond_pipeline_in_bare_pythons_computes_what_the_cells_compute(shell, tmp_path, bare_python):
    values = {"count": 3, "rate": 2.0, "flag": True, "label": "two\nlines"}
    comps = run_cells(shell, DIAMOND, values)
    for comp in comps.values():
        assert comp.status.value == "successful", comp.exception_msg
    models = [comp.to_model() for comp in comps.values()]
    doc = export(pipeline_of(*models, parameters=DIAMOND_PARAMETERS, identifier="Diamond.v1"), "python:3.11")
    produced, order = run_workflow(doc, tmp_path, bare_python.environment)
    assert order[0] == "component-load-data-" + hashlib.sha256(b"component-Load data").hexdigest()[:8]
    assert outputs_by_identifier(doc, produced) == {ident: comp.non_module_outputs for ident, comp in comps.items()}
    # Each step installed cloudpickle and nothing else.
    for task in order:
        assert bare_python.installed(tmp_path / task) - {"pip", "setuptools", "wheel"} == {"cloudpickle"}


def load_example():
    spec = importlib.util.spec_from_file_location("example_pipeline", EXAMPLES / "pipeline.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_example_pipeline_exports_and_runs_in_bare_pythons(shell, tmp_path, bare_python):
    example = load_example()
    ids = {cell["name"]: cell["id"] for cell in example.CELLS}
    cells = [(c["name"], c["id"], c["code"], [ids[p] for p in c["parents"]]) for c in example.CELLS]
    params = [P(**p) for p in example.PARAMETERS]
    comps = run_cells(shell, cells, {p.name: ast.literal_eval(druvok._render_default_for_source(p)) for p in params})
    failing = ids[example.FAILING_CELL]
    assert [c.status.value for c in comps.values()].count("failed") == 1 and comps[failing].status.value == "failed"

    def pipeline(models):
        return pipeline_of(*models, parameters=params, identifier=example.PIPELINE_ID,
                           requirements=example.PYTHON_REQUIREMENTS)

    with pytest.raises(ValueError, match=f"Component '{example.FAILING_CELL}' cannot be exported"):
        druvok.build_pipeline_yaml(pipeline([c.to_model() for c in comps.values()]), "python:3.11")
    exported = {ident: comp for ident, comp in comps.items() if ident != failing}
    doc = export(pipeline([c.to_model() for c in exported.values()]), "python:3.11")
    produced, _ = run_workflow(doc, tmp_path, bare_python.environment, timeout=240)
    assert outputs_by_identifier(doc, produced) == {ident: c.non_module_outputs for ident, c in exported.items()}



# ---------------------------------------------------------------------------
# Cells that run in the notebook, through the three exports
# ---------------------------------------------------------------------------

# Reads YAML as Argo and kubectl read it: sigs.k8s.io/yaml, on go-yaml's YAML
# 1.1 rules, and prints it as JSON.
GO_YAML_READER = """\
package main

import (
	"fmt"
	"io"
	"os"

	"sigs.k8s.io/yaml"
)

func main() {
	data, err := io.ReadAll(os.Stdin)
	if err == nil {
		data, err = yaml.YAMLToJSON(data)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	os.Stdout.Write(data)
}
"""
# Argo's substitution of a step's parameters: the workflow read as Argo reads
# it; each container template written as JSON, every {{inputs.parameters.NAME}}
# replaced with the workflow argument's value as Go's strconv.Quote writes it,
# without its quotes (Argo's simpleReplace), and the text read back as JSON.
# Prints {template name: its container's arguments} as JSON.
GO_ARGO_SUBSTITUTION = """\
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"os"
	"regexp"
	"strconv"
	"strings"

	"sigs.k8s.io/yaml"
)

type workflow struct {
	Spec struct {
		Templates []map[string]interface{} `json:"templates"`
		Arguments struct {
			Parameters []struct {
				Name  string  `json:"name"`
				Value *string `json:"value"`
			} `json:"parameters"`
		} `json:"arguments"`
	} `json:"spec"`
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func main() {
	data, err := io.ReadAll(os.Stdin)
	var wf workflow
	if err == nil {
		err = yaml.Unmarshal(data, &wf)
	}
	if err != nil {
		fail(err)
	}
	values := map[string]string{"workflow.uid": "uid-1234"}
	for _, p := range wf.Spec.Arguments.Parameters {
		if p.Value != nil {
			values["inputs.parameters."+p.Name] = *p.Value
		}
	}
	tag := regexp.MustCompile(`\\{\\{[^}]*\\}\\}`)
	out := map[string]interface{}{}
	for _, t := range wf.Spec.Templates {
		if _, ok := t["container"]; !ok {
			continue
		}
		text, err := json.Marshal(t)
		if err != nil {
			fail(err)
		}
		text = tag.ReplaceAllFunc(text, func(m []byte) []byte {
			value, ok := values[strings.TrimSpace(string(m[2:len(m)-2]))]
			if !ok {
				return m
			}
			quoted := strconv.Quote(value)
			return []byte(quoted[1 : len(quoted)-1])
		})
		var back map[string]interface{}
		if err := json.Unmarshal(text, &back); err != nil {
			fail(fmt.Errorf("template %v: %v", t["name"], err))
		}
		out[t["name"].(string)] = back["container"].(map[string]interface{})["args"]
	}
	json.NewEncoder(os.Stdout).Encode(out)
}
"""
GO_PATH = "/usr/share/gocode"


def go_program(tmp_path_factory, name, source):
    """A Go program built with sigs.k8s.io/yaml: its path. Skipped (failed where CI asks for Go) without Go."""
    import shutil

    go = shutil.which("go")
    if go is None or not os.path.isdir(os.path.join(GO_PATH, "src", "sigs.k8s.io", "yaml")):
        reason = ("Go with sigs.k8s.io/yaml is not installed (Debian packages golang-go and "
                  "golang-k8s-sigs-yaml-dev, which .ci/run installs)")
        if os.environ.get("OSTREL_REQUIRE_GO_YAML"):
            pytest.fail(reason)
        pytest.skip(reason)
    directory = tmp_path_factory.mktemp(name)
    (directory / "main.go").write_text(source)
    env = dict(os.environ, GO111MODULE="off", GOPATH=GO_PATH, GOCACHE=str(directory / "cache"), GOFLAGS="")
    program = str(directory / name)
    res = subprocess.run([go, "build", "-o", program, "main.go"], cwd=directory, env=env, capture_output=True,
                         text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    return program


@pytest.fixture(scope="session")
def go_argo(tmp_path_factory):
    """A workflow's YAML text through Argo's parameter substitution: {template: container args}."""
    program = go_program(tmp_path_factory, "go-argo", GO_ARGO_SUBSTITUTION)

    def substitute(text):
        out = subprocess.run([program], input=text.encode(), capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr.decode()
        return json.loads(out.stdout)

    return substitute


@pytest.fixture(scope="session")
def go_yaml(tmp_path_factory):
    """YAML text as Argo reads it, as data (the Go reader's JSON, loaded)."""
    reader = go_program(tmp_path_factory, "go-yaml", GO_YAML_READER)

    def read(text, raw=False):
        """The JSON Go writes of the YAML text: loaded, or its bytes with `raw`."""
        out = subprocess.run([reader], input=text.encode(), capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return out.stdout if raw else json.loads(out.stdout)

    return read


def test_go_yaml_reader_retypes_what_pyyaml_writes_plain(go_yaml):
    # The reader reads as Argo does: these plain scalars are not texts to it.
    plain = "a: n\nb: 1e3\nc: 0o17\nd: -2E5\ne: 1_000\nf: y\ng: 'n'\n"
    assert go_yaml(plain) == {"a": False, "b": 1000, "c": 15, "d": -200000, "e": 1000, "f": True, "g": "n"}


# Characters that Argo's substitution of a parameter into a step's template
# gives back as they are, and characters it writes with Go escapes that are not
# JSON (U+1FAE0, from Unicode 14, for Go before 1.21) or that Go's YAML reader
# refuses (a lone surrogate).
ARGO_PASSES = "\t\n\r\b\f \"\\ é\u00a0\u0085\u2028\u2029\ufeff\U0001f600\U00020000 ~ -v"
ARGO_BREAKS = ["\a", "\v", "\x1b", "\x7f", "\x00", "\x1f", "\U000e0041", "\U000f0000", "\U0001fae0", "\ud800"]


def test_parameter_values_pass_argos_substitution_unchanged_or_are_refused_by_name(go_argo):
    comp = component("c", "x = s", outputs=["x"])
    passing = [P(name="s", type="str", value=repr(ARGO_PASSES)), P(name="chars", type="list", value=repr(ARGO_BREAKS))]
    (args,) = go_argo(druvok.build_pipeline_yaml(pipeline_of(comp, parameters=passing), "img")).values()
    assert "--s=" + ARGO_PASSES in args
    assert json.loads(next(a for a in args if a.startswith("--chars="))[8:]) == ARGO_BREAKS  # JSON, ASCII
    for ch in ARGO_BREAKS:
        refused = [P(name="s", type="str", value=repr("a" + ch + "b"))]
        pipeline = pipeline_of(comp, parameters=refused)
        for export in (lambda: druvok.build_pipeline_yaml(pipeline, "img"),
                       lambda: druvok.build_component_yaml(comp, refused, [], "img")):
            with pytest.raises(ValueError, match=f"^Parameter 's' cannot be exported: its value holds the character "
                                                 f"{re.escape(repr(ch))} \\(U\\+{ord(ch):04X}\\)"):
                export()
        # The script is no workflow: it takes the value.
        namespace = {}
        exec(PyCodeTemplate().render(pipeline=pipeline), namespace)
        assert namespace["s"] == "a" + ch + "b"


# Texts that some YAML reader takes for a boolean, a number, a date or null,
# or that argparse takes for an option, as parameter names and values.
RETYPED = ["n", "y", "N", "Y", "yes", "No", "on", "off", "true", "null", "~", "", "1e3", "0o17", "-2E5", "+1",
           "1_000", "0x1F", "0b11", ".inf", "-.inf", ".NaN", "1:20", "2001-12-14", "<<", "=", "-v", "--", "-",
           "- x", "--opt=1", "{{workflow", "#", "@x", "%x", "!x", "'", '"', " x ", "x: y", "1.", "0"]
CASE_PARAMETERS = [
    *[P(name=name, type="str", value=repr(value)) for name, value in
      [("n", "y"), ("y", "n"), ("N", "off"), ("on", "1e3"), ("off", "-v"), ("locals", "--"), ("exp", "-2E5")]],
    P(name="open", type="float", value="-1e-05"),
    P(name="neg", type="int", value="-3"),
    P(name="flag", type="bool", value="false"),
    P(name="texts", type="list", value=repr(RETYPED)),
    P(name="cfg", type="dict", value=repr({t: t for t in RETYPED})),
    # An option name of argparse's own.
    P(name="help", type="int", value="5"),
    # Infinite floats: 1e999 is a float literal.
    P(name="cap", type="float", value="1e999"),
    P(name="floor", type="float", value="-1e999"),
]
CASE_VALUES = {p.name: ast.literal_eval(druvok._render_default_for_source(p)) for p in CASE_PARAMETERS}
DOTTED = ("(xml.dom.minidom.parseString('<a/>').documentElement.tagName, xml.etree.ElementTree.fromstring('<b/>').tag, "
          "xml.sax.saxutils.escape('<'), email.mime.text.MIMEText('x')['Content-Type'], "
          "concurrent.futures.ThreadPoolExecutor.__name__, http.client.OK, logging.handlers.RotatingFileHandler.__name__, "
          "os.path.join('a', 'b'), up.quote(' '))")
# (name, identifier, code, parent identifiers). Components named "x", "x"
# and the name the first "x" would get hashed: all three stay apart.
X_HASHED = "x-" + hashlib.sha256(b"x\nid-x1").hexdigest()[:8]
CASE_CELLS = [
    ("uses parameters", "id-params",
     "got = (n, y, N, on, off, locals, exp, open, neg, flag, texts, cfg, list(cfg), help, cap, floor)", []),
    ("prices", "id-prices", "open, close = 1.0, 1.5\nspread = close - open", []),
    ("gain", "id-gain", "gain = spread * 2 + close", ["id-prices"]),
    ("seed", "id-seed", "counter = 1\nrows = [3, 1, 2]", []),
    ("counter", "id-counter", "global counter\ncounter = counter + 1\nif counter:\n    global rows\n    rows = rows * 2",
     ["id-seed"]),
    ("star", "id-star", "from math import *\nroot = sqrt(16) + floor(pi)", []),
    ("form feed", "id-ff", "a = 1\n\x0cb = a + 1\nif a:\n\x0c    c = b * 2\n", []),
    ("display", "id-display", "display(rows)\nshown = len(rows)", ["id-counter"]),
    ("lock", "id-lock", "import threading\nlock = threading.Lock()\nkept = 2", []),
    ("after lock", "id-after-lock", "total = kept + 1", ["id-lock"]),
    ("x", "id-x1", "x1 = 1", []),
    ("x", "id-x2", "x2 = 2", []),
    (X_HASHED, "id-x3", "x3 = 3", []),
    ("after xs", "id-xs", "xs = x1 + x2 + x3", ["id-x1", "id-x2", "id-x3"]),
    ("L" * 200, "id-long", "long_value = 'l'", []),
    ("imports twice", "id-imports", "from pickle import dumps as f\nfrom json import dumps as f\nwhich = f.__module__",
     []),
    ("awaits", "id-await", "import asyncio\nawaited = await asyncio.sleep(0, result=5)", []),
    # Whatever finds a cell's names through __main__ (as the notebook's namespace is).
    ("pickles", "id-pickles",
     "import pickle\nclass Model:\n    def __init__(self):\n        self.w = 3\nblob = pickle.dumps(Model())\n"
     "back = pickle.loads(blob).w", []),
    ("unpickles", "id-unpickles", "restored = pickle.loads(blob).w * 2", ["id-pickles"]),
    ("pool", "id-pool",
     "import multiprocessing\ndef square(v):\n    return v * v\nwith multiprocessing.Pool(2) as pool:\n"
     "    squares = pool.map(square, range(5))\ndel pool", []),
    ("cached", "id-cached",
     "import functools\n@functools.lru_cache(maxsize=None)\ndef fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n"
     "fib10 = fib(10)", []),
    ("uses cached", "id-uses-cached", "fib30 = fib(30)\nsettings = fib.cache_parameters()", ["id-cached"]),
    ("source", "id-source", "import inspect\ndef helper(v):\n    return v + 1\nsource = inspect.getsource(helper)", []),
    # A parent's `import a.b.c` makes a.b.c a dotted name of its children, and of theirs.
    ("dotted imports", "id-dotted",
     "import xml.dom.minidom\nimport xml.etree.ElementTree as ET\nimport email.mime.text\nimport concurrent.futures, "
     "http.client\nimport logging.handlers\nfrom xml.sax import saxutils\nimport os.path\nimport urllib.parse as up",
     []),
    ("uses dotted", "id-uses-dotted", f"dotted = {DOTTED}", ["id-dotted"]),
    ("uses dotted again", "id-uses-dotted-again", f"dotted_again = {DOTTED}", ["id-uses-dotted"]),
    # A name one ancestor binds by an import and another by a value: the child gets the value,
    # whichever of them ran last (the import first here, last below).
    ("codec module", "id-codec-module", "import json as codec", []),
    ("codec value", "id-codec-value", "codec = 'plain text'", []),
    ("reads codec", "id-codec", "got_codec = codec", ["id-codec-module", "id-codec-value"]),
    ("kind value", "id-kind-value", "kind = 'plain text'", []),
    ("kind module", "id-kind-module", "import json as kind", ["id-kind-value"]),
    ("reads kind", "id-kind", "got_kind = kind", ["id-kind-module", "id-kind-value"]),
    # Argo substitutes {{...}} everywhere in a template.
    ("braces {{workflow.name}}", "id-braces", "braces = '{{tasks.a.outputs}}' + f'{{{{x}}}}'", []),
    # Last: in the notebook a future import holds for every cell run after it.
    ("annotations", "id-future",
     "from __future__ import annotations\nimport dataclasses\nfrom typing import ClassVar, Optional, get_type_hints\n\n"
     "@dataclasses.dataclass\nclass Config:\n    registry: ClassVar[dict] = {}\n    lr: Optional[float] = 0.1\n\n"
     "fields = [f.name for f in dataclasses.fields(Config)]\nhints = sorted(get_type_hints(Config))", []),
]
UNPICKLABLE = {"lock"}


def same(a, b):
    """a == b, where NaN is the same as NaN (`from math import *` brings one). A function or a class made
    again in another process is the same when its name is; an object without an equality of its own
    when its type and attributes are."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if a == b or (isinstance(a, float) and isinstance(b, float) and a != a and b != b):
        return True
    if callable(a) and callable(b) and hasattr(a, "__qualname__"):
        return a.__qualname__ == getattr(b, "__qualname__", None)
    return (type(a) is type(b) and type(a).__eq__ is object.__eq__ and hasattr(a, "__dict__")
            and same(vars(a), vars(b)))


# Run after a script, in its process: the values of `NAMES` it bound, cloudpickled to `OUT`. A
# function in functools.lru_cache goes as the function it wraps (by value, as the notebook's
# __main__ is not the test's).
SCRIPT_RESULTS = """
import builtins as _builtins
import cloudpickle as _cloudpickle
_values = {_k: globals()[_k] for _k in NAMES if _k in globals()}
_values = {_k: getattr(_v, "__wrapped__", _v) if hasattr(_v, "cache_parameters") else _v for _k, _v in _values.items()}
with _builtins.open(OUT, "wb") as _writer:  # a cell binds `open`
    _cloudpickle.dump(_values, _writer)
"""


def test_cells_that_run_in_the_notebook_run_in_every_export(shell, tmp_path, bare_python, go_yaml):
    flags = shell.compile.flags
    try:
        comps = run_cells(shell, CASE_CELLS, CASE_VALUES)
    finally:
        shell.compile.flags = flags  # the future import holds for the shell's later cells
    for comp in comps.values():
        assert comp.status.value == "successful", comp.exception_msg
    expected = {ident: {k: v for k, v in comp.non_module_outputs.items() if k not in UNPICKLABLE}
                for ident, comp in comps.items()}
    assert expected["id-params"]["got"][:3] == ("y", "n", "off") and expected["id-counter"]["counter"] == 2
    assert expected["id-params"]["got"][-4:] == (list(CASE_VALUES["cfg"]), 5, float("inf"), float("-inf"))
    assert expected["id-uses-dotted-again"]["dotted_again"][:3] == ("a", "b", "&lt;")
    assert expected["id-xs"]["xs"] == 6 and expected["id-imports"]["which"] == "json"
    assert expected["id-codec"]["got_codec"] == expected["id-kind"]["got_kind"] == "plain text"
    assert (expected["id-unpickles"]["restored"], expected["id-pool"]["squares"]) == (6, [0, 1, 4, 9, 16])
    assert expected["id-uses-cached"]["fib30"] == 832040 and expected["id-source"]["source"].startswith("def helper")
    # The ClassVar is no field, as dataclasses find ClassVar in the class's module.
    assert (expected["id-future"]["fields"], expected["id-future"]["hints"]) == (["lr"], ["lr", "registry"])
    models = [comp.to_model() for comp in comps.values()]

    # Each standalone component: read back the same by Go, named within Argo's limits
    # once Kubeflow Pipelines' compiler makes template and task names of it.
    for model in models:
        text = druvok.build_component_yaml(model, CASE_PARAMETERS, [], "python:3.11")
        spec = yaml.safe_load(text)
        assert go_yaml(text) == spec
        assert len(spec["name"]) <= 63, spec["name"]

    # The workflow: Argo's rules, read back the same by Go, each step in a bare Python.
    text = druvok.build_pipeline_yaml(pipeline_of(*models, parameters=CASE_PARAMETERS, identifier="cases"),
                                      "python:3.11")
    doc = yaml.safe_load(text)
    assert go_yaml(text) == doc
    produced, _ = run_workflow(doc, tmp_path, bare_python.environment, timeout=240)
    outputs = outputs_by_identifier(doc, produced)
    assert same(outputs, expected)
    assert outputs["id-params"]["got"] == expected["id-params"]["got"]  # dict keys in their order too
    names = [t["name"] for t in doc["spec"]["templates"]]
    assert "component-" + X_HASHED in names and len(set(names)) == len(names)

    # The script, run as a script: all cells in one namespace, in run order (the model
    # lists children first). Top-level await has no place in a script's module.
    children = {"id-gain", "id-counter", "id-display", "id-after-lock", "id-unpickles", "id-uses-cached",
                "id-uses-dotted", "id-uses-dotted-again", "id-codec", "id-kind-module", "id-kind"}
    script_models = ([m for m in models if m.identifier in children]
                     + [m for m in models if m.identifier not in children and m.identifier != "id-await"])
    script_pipeline = pipeline_of(*script_models, parameters=CASE_PARAMETERS)
    source = PyCodeTemplate().render(pipeline=script_pipeline)
    assert source.count("from __future__ import annotations") == 1
    # A name that a later cell binds again holds the later value (the README says so).
    final = {}
    for model in script_pipeline.graph.components:
        final.update(expected[model.identifier])
    script = tmp_path / "pipeline.py"
    results = tmp_path / "script-values.pkl"
    script.write_text(source + f"NAMES = {sorted(final)!r}\nOUT = {str(results)!r}\n" + SCRIPT_RESULTS)
    res = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    values = load_artifact(results)
    assert same(values, final)
    assert values["got"] == expected["id-params"]["got"]


def big_cell(size):
    return "values = [\n" + "    'abcdefghijklmnopqrstuvwxyz0123456789',\n" * (size // 41) + "]\n"


@pytest.mark.parametrize("code, component_yaml, workflow, script", [
    # IPython-only syntax: no step and no script runs it.
    *[(code, "IPython-only syntax", "IPython-only syntax", "IPython-only syntax")
      for code in ["%time x = 1", "!ls", "x = 1\nx?", "files = !ls", "%%time\nx = 1", "get_ipython().magic('ls')"]],
    # The program, one command-line argument, is over Linux's 128 KiB.
    (big_cell(140_000), "over Linux's limit of 131071 bytes", "over Linux's limit", None),
    # The template's annotations hold the cell three times: over Kubernetes' 256 KiB, less
    # what Argo adds to the pod's.
    (big_cell(75_000), None, "over the limit of 258048 bytes", None),
    ("import asyncio\nx = await asyncio.sleep(0)", None, None, "top-level await"),
])
def test_cells_a_step_cannot_run_are_refused_by_name(code, component_yaml, workflow, script):
    comp = component("odd one", code, outputs=["x"])
    exports = [(component_yaml, lambda: druvok.build_component_yaml(comp, [], [], "img")),
               (workflow, lambda: export(pipeline_of(comp))),
               (script, lambda: PyCodeTemplate().render(pipeline=pipeline_of(comp)))]
    for refusal, run in exports:
        if refusal is None:
            run()
        else:
            with pytest.raises(ValueError, match=f"^Component 'odd one' cannot be exported.*{re.escape(refusal)}"):
                run()


def test_workflow_is_refused_beyond_what_a_cluster_stores(go_yaml):
    # Argo's 200 templates: refused before anything is built.
    with pytest.raises(ValueError, match=r"it has 200 components, and Argo takes at most 200 templates .* "
                                         r"so at most 199 components\.$"):
        export(pipeline_of(*[component(f"c{i}") for i in range(200)]))

    # The size is the JSON the API server stores, as Go writes it: "<", ">", "&",
    # U+2028 and U+2029 escaped, other text in UTF-8.
    def pipeline(n):
        return pipeline_of(*[component(f"c{i} <é&>", f"x = {i} < 2 and 'é' > '&'\n", outputs=["x"]) for i in range(n)],
                           parameters=[P(name="s", type="str", value=repr("<&>\u2028\u2029é"))])

    sizes = {}
    for n in (1, 5):
        text = druvok.build_pipeline_yaml(pipeline(n), "img")
        sizes[n] = druvok._stored_json_size(yaml.safe_load(text))
        assert sizes[n] == len(go_yaml(text, raw=True))
    # Just within and just beyond the limit (1 MiB, for etcd's 1.5 MiB and the run's status).
    per_component = (sizes[5] - sizes[1]) / 4
    beyond = int((1024 * 1024 - sizes[1]) / per_component) + 3
    text = druvok.build_pipeline_yaml(pipeline(beyond - 4), "img")
    assert len(go_yaml(text, raw=True)) <= 1024 * 1024
    with pytest.raises(ValueError) as refused:
        druvok.build_pipeline_yaml(pipeline(beyond), "img")
    message = re.fullmatch(r"Pipeline 'p-1' cannot be exported: its workflow is (\d+) bytes as the Kubernetes API "
                           r"server stores it \(JSON\), over the limit of 1048576 bytes \(1 MiB\): etcd stores at "
                           r"most 1\.5 MiB in an object, and a running workflow adds its status to it\. Its largest "
                           r"component is 'c\d+ <é&>' \((\d+) bytes\)\. Export fewer components, or move code out of "
                           r"the cells \(into a module among the requirements, say\)\.", str(refused.value))
    assert message and int(message.group(1)) > 1024 * 1024
    templates = yaml.safe_load(text)["spec"]["templates"][:-1]
    assert int(message.group(2)) == max(druvok._stored_json_size(t) for t in templates)


def test_script_helpers_hide_no_parameter(tmp_path, this_python):
    # Named as the script's own names: the cell sees the parameters, as in the notebook and in a step.
    names = ["display", "ast", "builtins", "PARAMETERS", "PIPELINE_IDENTIFIER"]
    params = [P(name=name, type="str", value=repr(name + "!")) for name in names]
    comp = component("reads", f"seen = ({', '.join(names)})", outputs=["seen"])
    expected = tuple(name + "!" for name in names)
    namespace = {}
    exec(PyCodeTemplate().render(pipeline=pipeline_of(comp, parameters=params)), namespace)
    assert namespace["seen"] == expected
    doc = export(pipeline_of(comp, parameters=params))
    produced, _ = run_workflow(doc, tmp_path, this_python)
    assert outputs_by_identifier(doc, produced)["id-reads"]["seen"] == expected


def test_largest_cell_accepted_leaves_room_for_what_argo_adds_to_the_pods_annotations():
    def template(lines):
        code = "values = [\n" + "    'abcdefghijklmnopqrstuvwxyz0123456789',\n" * lines + "]\n"
        return export(pipeline_of(component("big", code, outputs=["values"])))["spec"]["templates"][0]

    low, high = 1, 4000  # low is accepted, high refused
    while high - low > 1:
        mid = (low + high) // 2
        try:
            template(mid)
            low = mid
        except ValueError as refused:
            assert "annotations" in str(refused)
            high = mid
    annotations = template(low)["metadata"]["annotations"]
    size = sum(len(k.encode()) + len(v.encode()) for k, v in annotations.items())
    assert 256 * 1024 - 4096 - 200 < size <= 256 * 1024 - 4096


def test_script_takes_the_cells_future_imports_at_its_top():
    first = component("first", '"""A cell."""\nfrom __future__ import annotations as ann, generator_stop\n'
                               'def f(x: Undefined) -> int:\n    return x\nkept = f(1)', outputs=["kept", "ann"])
    second = component("second", "from __future__ import (annotations,\n    generator_stop)\nsecond = kept + 1",
                       parents=["first"], inputs=["kept"], outputs=["second"])
    source = PyCodeTemplate().render(pipeline=pipeline_of(second, first))
    head, _, rest = source.partition("\nimport ast\n")
    assert "__future__" not in rest
    futures = {(a.name, a.asname) for node in ast.parse(head).body for a in node.names}
    assert futures == {("annotations", "ann"), ("generator_stop", None), ("annotations", None)}
    namespace = {}
    exec(compile(source, "<script>", "exec"), namespace)
    assert (namespace["kept"], namespace["second"], namespace["ann"].compiler_flag) == (1, 2, 0x1000000)


@pytest.mark.parametrize("value_first", [False, True])
def test_script_gives_a_parents_value_over_a_module_of_the_same_name(value_first):
    # As the notebook and a step bind them: the modules the parents give, then their values.
    module = component("module", "import json as codec")
    value = component("value", "codec = 'plain text'", outputs=["codec"])
    child = component("child", "got = codec", parents=["module", "value"], inputs=["codec"],
                      imports=["codec = __import__('importlib').import_module('json')"], outputs=["codec", "got"])
    roots = [value, module] if value_first else [module, value]
    namespace = {}
    exec(PyCodeTemplate().render(pipeline=pipeline_of(*roots, child)), namespace)
    assert namespace["got"] == "plain text"


def test_script_refuses_what_the_workflow_refuses():
    ok = component("ok", "a = 1", outputs=["a"])
    cases = [
        pipeline_of(ok, component("failed", status="failed")),
        pipeline_of(ok, component("orphan", parents=[("gone", "id-gone")])),
        pipeline_of(ok, component("twin", identifier="id-ok")),
        pipeline_of(ok, parameters=[P(name="a-b", type="int", value="1")]),
        pipeline_of(ok, parameters=[P(name="p", type="int", value="1"), P(name="p", type="int", value="2")]),
        pipeline_of(ok, parameters=[P(name="p", value="1")]),
        pipeline_of(ok, parameters=[P(name="p", type="list", value="[1e999]")]),
    ]
    for pipeline in cases:
        with pytest.raises(ValueError) as workflow:
            export(pipeline)
        with pytest.raises(ValueError) as script:
            PyCodeTemplate().render(pipeline=pipeline)
        assert str(script.value) == str(workflow.value)


# ---------------------------------------------------------------------------
# Callers' lists and dicts that change while an export walks them
# ---------------------------------------------------------------------------

HOSTILE_PRELUDE = """
import sys, types
from ostrel_core.misc.converters import druvok
from ostrel_core.misc.models import OstrelParameterModel as P
from ostrel_core.misc.templates import PyCodeTemplate

class Text:
    # A name whose str() empties or grows the list that holds it.
    def __init__(self, text, target, grow=False):
        self.text, self.target, self.grow = text, target, grow
    def __str__(self):
        if self.grow:
            self.target.extend(["extra%d" % i for i in range(50)])
        else:
            self.target.clear()
        return self.text

class Parent(dict):
    def __getitem__(self, key):
        owner.parents.clear()
        return dict.__getitem__(self, key)

class Param:
    # A parameter whose attributes empty the list that holds it.
    def __init__(self, name, target):
        self._name, self.target, self.value, self.metadata = name, target, "1", None
    @property
    def name(self):
        self.target.clear()
        return self._name
    @property
    def type(self):
        self.target.clear()
        return "int"

def component(name, **fields):
    base = dict(identifier="id-" + name, name=name, code="y = x", execution_status="successful", parents=[],
                inputs=[], outputs=[], imports=[],
                metadata=types.SimpleNamespace(componentType="CodeCell", headerColor=None))
    base.update(fields)
    return types.SimpleNamespace(**base)

class Pipeline:
    def __init__(self, components, parameters=(), requirements=()):
        self.identifier, self.graph = "p-1", types.SimpleNamespace(components=list(components))
        self.parameters, self.python_requirements = list(parameters), list(requirements)
    def sort_components(self):
        pass
"""

# Each list holds plain items after the hostile one, which a loop over the
# list's own storage would read after it was emptied.
PLAIN = "['n%d' % i for i in range(50)]"
HOSTILE_CASES = {
    "inputs cleared": f"owner = component('c'); owner.inputs = [None] + {PLAIN}; owner.inputs[0] = Text('x', owner.inputs)",
    "outputs grown": f"owner = component('c'); owner.outputs = {PLAIN}; owner.outputs.insert(0, Text('y', owner.outputs, True))",
    "imports cleared": f"owner = component('c'); owner.imports = [None] + {PLAIN}; owner.imports[0] = Text('import re', owner.imports)",
    "parents cleared": "owner = component('c'); owner.parents = [Parent(id='id-p', name='p')] + [Parent(id='id-q', name='q')] * 50",
    "parameters cleared": "owner = component('c'); params = []; params.extend([Param('a%d' % i, params) for i in range(50)])",
    "requirements cleared": f"owner = component('c'); reqs = [None] + {PLAIN}; reqs[0] = Text('pandas', reqs)",
}
HOSTILE_BUILDERS = {
    "component spec": "druvok.build_component_spec_dict(owner, params, reqs, 'img')",
    "component yaml": "druvok.build_component_yaml(owner, params, reqs, 'img')",
    "component yaml without parameters": "druvok.build_component_yaml(owner, None, reqs, 'img')",
    "workflow": "druvok.build_pipeline_yaml(Pipeline([component('p'), component('q'), owner], params, reqs), 'img')",
    "script": "PyCodeTemplate().render(pipeline=Pipeline([component('p'), component('q'), owner], params, reqs))",
}


@pytest.mark.parametrize("builder", sorted(HOSTILE_BUILDERS))
def test_exports_survive_containers_changed_while_walked(builder, tmp_path):
    # Each case in a process of its own: a result or an exception, never a signal.
    script = tmp_path / "hostile.py"
    lines = [HOSTILE_PRELUDE]
    for name, setup in HOSTILE_CASES.items():
        lines += ["params, reqs = [], []", setup,
                  "try:",
                  f"    {HOSTILE_BUILDERS[builder]}",
                  "    print(%r, 'result')" % name,
                  "except Exception as error:",
                  "    print(%r, type(error).__name__)" % name]
    script.write_text("\n".join(lines) + "\n")
    res = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, (res.returncode, res.stdout, res.stderr)
    assert len(res.stdout.splitlines()) == len(HOSTILE_CASES), res.stdout
