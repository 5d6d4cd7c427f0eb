"""Kubeflow Pipelines component and Argo Workflow export.

The generated container programs are run for real: the container command is
executed locally with the artifact paths and parameter values that Kubeflow
Pipelines or Argo would give it, and the artifacts it writes are read back.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

import cloudpickle
import pytest
import yaml

from ostrel_core._version import _fetchVersion
from ostrel_core.misc.converters import druvok
from ostrel_core.misc.models import (
    OstrelComponentMetadataModel,
    OstrelComponentModel,
    OstrelParameterMetadataModel,
    OstrelParameterModel,
    OstrelPipelineModel,
)

P = OstrelParameterModel
K8S_NAME = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
KFP = "pipelines.kubeflow.org"


def component(name, code="pass", *, parents=(), inputs=(), outputs=(), imports=(), identifier=None):
    return OstrelComponentModel(
        identifier=identifier or f"id-{name}",
        name=name,
        code=code,
        parents=[{"id": f"id-{p}", "name": p} for p in parents],
        inputs=list(inputs),
        outputs=list(outputs),
        imports=list(imports),
        metadata=OstrelComponentMetadataModel(headerColor="#abcdef"),
    )


@pytest.fixture
def python3_on_path(tmp_path):
    """PATH whose `python3` is the interpreter running the tests."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    wrapper = bindir / "python3"
    wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    wrapper.chmod(0o755)
    return f"{bindir}{os.pathsep}{os.environ['PATH']}"


def run_command(command, cwd, path, extra_env=None):
    env = dict(os.environ, PATH=path, **(extra_env or {}))
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


def load_artifact(path):
    with open(path, "rb") as reader:
        return cloudpickle.load(reader)


# ---------------------------------------------------------------------------
# Names
# ---------------------------------------------------------------------------


def test_func_name_worked_example_and_derived_names():
    # b64encode("ab>c") is YWI+Yw==.
    assert druvok._func_name("ab>c") == "component_YWI_2BYw_3D_3D"
    assert druvok._func_name(component_name="ab>c") == "component_YWI_2BYw_3D_3D"
    assert druvok._arg_flag("component_Ab_c") == "--component-Ab-c"
    assert druvok._k8s_name("component_Ab_c") == "component-ab-c"
    assert druvok._k8s_name("component_AB_c") == druvok._k8s_name("component_ab_C")
    for bad in (None, b"x", type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match="Argument 'identifier' must be str"):
            druvok._arg_flag(bad)


def test_func_name_only_uses_identifier_characters(monkeypatch):
    # Whatever alphabet the encoder uses, the name stays a Python identifier and
    # a Kubernetes name: "/", "-", ".", "~" and non-ASCII bytes are escaped.
    monkeypatch.setattr(druvok, "b64encode", lambda name: name)
    assert druvok._func_name("a/b-c.d~é_z") == "component_a_2Fb_2Dc_2Ed_7E_C3_A9_z"
    monkeypatch.undo()
    for name in ["x", "load data", "ünïcødé ✓", "a/b?c", "?>?>?>", "-" * 40, "名前"]:
        fn = druvok._func_name(name)
        assert fn.isidentifier() and "%" not in fn
        assert K8S_NAME.match(druvok._k8s_name(fn)), name


def test_func_name_refuses_non_text_encoding(monkeypatch):
    monkeypatch.setattr(druvok, "b64encode", lambda name: name.encode())
    with pytest.raises(TypeError, match="Expected str, got bytes"):
        druvok._func_name("x")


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
    with pytest.raises(TypeError):
        druvok._convert_tuple_param(P(name="t", type="tuple", value="5"))
    with pytest.raises((ValueError, SyntaxError)):
        druvok._convert_tuple_param(P(name="t", type="tuple", value="(1,"))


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


@pytest.mark.parametrize("type_, value, source, spec", [
    ("bool", "true", "True", "True"),
    ("bool", "FALSE", "False", "False"),
    ("int", "1_000", "1000", "1_000"),
    ("float", "0.5", "0.5", "0.5"),
    ("float", "2", "2.0", "2"),
    ("str", "'abc'", "'abc'", "abc"),
    ("str", "None", "None", None),
    ("list", "[3, 'x']", "[3, 'x']", '[3, "x"]'),
    ("list", "[1,True]", "[1, True]", "[1, true]"),
    ("dict", "{'b': [1, None], 'a': True}", "{'b': [1, None], 'a': True}", '{"a": true, "b": [1, null]}'),
    ("dict", "{'é': 1}", "{'é': 1}", '{"\\u00e9": 1}'),
    ("tuple", "(5,)", "(5,)", "(5,)"),
    (None, "anything at all", "anything at all", "anything at all"),
])
def test_render_defaults(type_, value, source, spec):
    param = P(name="p", type=type_, value=value)
    assert druvok._render_default_for_source(param) == source
    assert druvok._render_default_for_spec(param) == spec


@pytest.mark.parametrize("type_, value", [
    ("bool", ""), ("bool", "yes"), ("bool", "1"),
    ("int", "abc"), ("int", "1.5"), ("int", "True"), ("int", "__import__('os').system('true')"),
    ("float", "1e999"), ("float", "nan"), ("float", "'1'"),
    ("str", "123"), ("dict", "[1]"), ("list", "[1e999]"), ("list", "[1] + [2]"), ("tuple", "[1]"),
])
def test_source_default_must_be_a_literal_of_its_type(type_, value):
    with pytest.raises(ValueError, match="Default value of parameter 'p' is not a"):
        druvok._render_default_for_source(P(name="p", type=type_, value=value))


def test_spec_default_failures_and_pass_through():
    # The exported default of numbers is written as given, even when it
    # is not a number; only the program refuses it.
    assert druvok._render_default_for_spec(P(name="p", type="int", value="abc")) == "abc"
    assert druvok._render_default_for_spec(P(name="p", type="bool", value="")) == ""
    with pytest.raises(TypeError, match="Expected str, got int"):
        druvok._render_default_for_spec(P(name="p", type="str", value="123"))
    with pytest.raises(TypeError):
        druvok._render_default_for_spec(P(name="p", type="list", value="[b'x']"))


# ---------------------------------------------------------------------------
# Container program
# ---------------------------------------------------------------------------


def program(func_name="component_Zm9v", parents=(), inputs=(), outputs=(), imports=(), cell_code="pass",
            parameters=()):
    return druvok._build_python_source(func_name, list(parents), list(inputs), list(outputs), list(imports),
                                       cell_code, list(parameters))


def test_program_of_an_empty_component():
    assert program().split("\n") == [
        "def _make_parent_dirs_and_return_path(file_path: str):",
        "    import os",
        "    os.makedirs(os.path.dirname(file_path), exist_ok=True)",
        "    return file_path",
        "",
        "def component_Zm9v(",
        "    component_Zm9v_outputs_path,",
        "):",
        "    from typing import Any, Dict",
        "",
        "    import cloudpickle",
        "",
        "    _component_Zm9v_inputs: Dict[str, Any] = {}",
        "",
        "    pass",
        "",
        "    _component_Zm9v_outputs: Dict[str, Any] = {}",
        "",
        "    with open(component_Zm9v_outputs_path, mode=\"wb\") as writer:",
        "        cloudpickle.dump(_component_Zm9v_outputs, writer)",
        "",
        "import argparse",
        "_parser = argparse.ArgumentParser(prog='Component Zm9v', description='')",
        "_parser.add_argument(\"--component-Zm9v-outputs\", dest=\"component_Zm9v_outputs_path\", "
        "type=_make_parent_dirs_and_return_path, required=True, default=argparse.SUPPRESS)",
        "_parsed_args = vars(_parser.parse_args())",
        "",
        "_outputs = component_Zm9v(**_parsed_args)",
        "",
    ]


def test_program_worked_example():
    text = program(parents=["component_YmFy"], parameters=[P(name="rate", type="float", value="0.5"),
                                                           P(name="verbose_mode", type="bool", value="true")])
    lines = text.split("\n")
    start = lines.index("def component_Zm9v(")
    assert lines[start:start + 6] == ["def component_Zm9v(", "    component_YmFy_outputs_path,",
                                      "    component_Zm9v_outputs_path,", "    rate = 0.5,",
                                      "    verbose_mode = True,", "):"]
    parser = [line for line in lines if line.startswith("_parser")]
    assert parser == [
        "_parser = argparse.ArgumentParser(prog='Component Zm9v', description='')",
        "_parser.add_argument(\"--component-YmFy-outputs\", dest=\"component_YmFy_outputs_path\", type=str, "
        "required=True, default=argparse.SUPPRESS)",
        "_parser.add_argument(\"--rate\", dest=\"rate\", type=float, required=False, default=argparse.SUPPRESS)",
        "_parser.add_argument(\"--verbose_mode\", dest=\"verbose_mode\", type=_deserialize_bool, required=False, "
        "default=argparse.SUPPRESS)",
        "_parser.add_argument(\"--component-Zm9v-outputs\", dest=\"component_Zm9v_outputs_path\", "
        "type=_make_parent_dirs_and_return_path, required=True, default=argparse.SUPPRESS)",
    ]
    assert text.endswith("_outputs = component_Zm9v(**_parsed_args)\n")
    assert "distutils" not in text


def test_program_optional_blocks_and_cell_lines():
    params = [P(name=n, type="bool", value="true") for n in ("a", "b", "c")]
    params += [P(name="d", type="dict", value="{}"), P(name="learning_rate", type="list", value="[]")]
    text = program(imports=["import os", "import re"], inputs=["x"], cell_code="if x:\n  \n\n    y = 1\r\n",
                   parameters=params)
    assert text.count("def _deserialize_bool(s) -> bool:") == 1
    assert text.count("\nimport json\n") == 1
    assert '_parser.add_argument("--learning_rate", dest="learning_rate", type=json.loads' in text
    assert "\n    import os\n    import re\n\n    _component_Zm9v_inputs" in text
    assert '\n    x: Any = _component_Zm9v_inputs.get("x")\n\n    if x:\n      \n\n        y = 1\r\n\n' in text
    no_imports = program(inputs=[])
    assert "import cloudpickle\n\n    _component_Zm9v_inputs" in no_imports
    assert "_inputs: Dict[str, Any] = {}\n\n    pass\n" in no_imports


@pytest.mark.parametrize("field, value", [
    ("func_name", "component_a/b"), ("parents", ["component_a b"]), ("inputs", ["x; import os"]),
    ("inputs", ["class"]), ("outputs", ["1x"]), ("outputs", [3]),
    ("parameters", [P(name="a-b", type="int", value="1")]),
    ("parameters", [P(name='x=1):\n    import os\n#', type="int", value="1")]),
])
def test_program_refuses_names_that_are_not_identifiers(field, value):
    args = dict(func_name="component_Zm9v", parents=[], inputs=[], outputs=[], imports=[], cell_code="pass",
                parameters=[])
    args[field] = value
    with pytest.raises(ValueError, match="is not a valid Python identifier"):
        druvok._build_python_source(**args)


def test_program_refuses_bad_arguments_and_untyped_parameters():
    with pytest.raises(TypeError, match="Argument 'inputs' must be list, got tuple"):
        druvok._build_python_source("component_a", [], ("x",), [], [], "pass", [])
    with pytest.raises(TypeError, match="Argument 'cell_code' must be str"):
        druvok._build_python_source("component_a", [], [], [], [], None, [])
    for bad in (P(name="x", value="1"), P(name="x", type="tuple", value="(1,)")):
        with pytest.raises(ValueError, match="Parameter 'x' has a type that cannot be exported"):
            program(parameters=[bad])
    with pytest.raises(ValueError, match="Default value of parameter 'n'"):
        program(parameters=[P(name="n", type="int", value="__import__('os').getpid()")])


ALL_PARAMS = [
    P(name="count", type="int", value="3"),
    P(name="rate", type="float", value="0.5"),
    P(name="flag", type="bool", value="false"),
    P(name="label", type="str", value="plain text"),
    P(name="cfg", type="dict", value="{'k': [1, None]}"),
    P(name="items", type="list", value="['a']"),
    P(name="pair", type="tuple", value="(1, 2)"),
]
CHILD_CODE = "\n".join([
    "import math",
    "result = (math.floor(x * count), rate, flag, label, cfg, items, pair, y_missing)",
    "if flag:",
    "    result = ('flag', result)",
    "run_id = os.environ.get('KUBEFLOW_RUN_ID')",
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
        else:
            out.append(values[arg["inputValue"]])
    return out


def run_standalone(spec, tmp_path, values, path, extra_env=None):
    container = spec["implementation"]["container"]
    command = container["command"] + resolve_standalone(container["args"], values)
    return run_command(command, tmp_path, path, extra_env)


def test_component_program_runs(tmp_path, python3_on_path):
    child = component("child", CHILD_CODE, parents=["parent", "other"], inputs=["x", "y_missing"],
                      outputs=["result", "x", "count", "run_id", "unbound"], imports=["import os"])
    spec = druvok.build_component_spec_dict(child, ALL_PARAMS, [], "python:3.11")
    assert spec["implementation"]["container"]["command"][:3] == ["sh", "-ec", druvok._BOOTSTRAP]
    parents = [druvok._func_name("parent"), druvok._func_name("other")]
    own = druvok._func_name("child")
    for name, payload in zip(parents, [{"x": 1.0, "y_missing": None}, {"x": 2.5}]):
        with open(tmp_path / name, "wb") as writer:
            cloudpickle.dump(payload, writer)
    out_path = str(tmp_path / "out" / "nested" / "data")
    values = {p + "_outputs": str(tmp_path / p) for p in parents}
    values[own + "_outputs"] = out_path

    # Every parameter left out: the defaults of the function's signature apply.
    res = run_standalone(spec, tmp_path, values, python3_on_path, {"KUBEFLOW_RUN_ID": "run-7"})
    assert res.returncode == 0, res.stderr
    out = load_artifact(out_path)
    assert out == {
        # A later parent's value replaces an earlier one's.
        "result": (7, 0.5, False, "plain text", {"k": [1, None]}, ["a"], [1, 2], None),
        "x": 2.5, "count": 3, "run_id": "run-7", "unbound": None,
    }

    # Every parameter given on the command line, as the component definition's
    # defaults are written.
    given = {"count": "2", "rate": "1.5", "flag": "YES", "label": "other", "cfg": '{"a": 1}', "items": "[]",
             "pair": "[3]"}
    res = run_standalone(spec, tmp_path, dict(values, **given), python3_on_path)
    assert res.returncode == 0, res.stderr
    assert load_artifact(out_path)["result"] == ("flag", (5, 1.5, True, "other", {"a": 1}, [], [3], None))

    res = run_standalone(spec, tmp_path, dict(values, flag="maybe"), python3_on_path)
    assert res.returncode != 0
    assert "invalid _deserialize_bool value: 'maybe'" in res.stderr


def test_component_program_runs_after_offline_install(tmp_path, python3_on_path):
    # The seven-item command installs the requirements first: cloudpickle is
    # installed already, so pip succeeds without an index.
    comp = component("solo", "z = 6 * 7", outputs=["z"])
    text = druvok.build_component_yaml(comp, [], ["cloudpickle"], "python:3.11")
    spec = yaml.safe_load(text)
    command = spec["implementation"]["container"]["command"]
    assert command[:2] == ["sh", "-c"] and command[3:6] == ["sh", "-ec", druvok._BOOTSTRAP]
    own = druvok._func_name("solo") + "_outputs"
    out_path = str(tmp_path / "o" / "data")
    res = run_standalone(spec, tmp_path, {own: out_path}, python3_on_path, {"PIP_NO_INDEX": "1"})
    assert res.returncode == 0, res.stderr
    assert load_artifact(out_path) == {"z": 42}


def test_pip_install_wrapper_quotes_and_falls_back(tmp_path):
    # A stand-in python3 records its arguments and only succeeds with --user.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    fake = bindir / "python3"
    fake.write_text('#!/bin/sh\nprintf "%s\\n" "$PIP_DISABLE_PIP_VERSION_CHECK" "$@" >> "$ARGS_LOG"\n'
                    'for last; do :; done\n[ "$last" = "--user" ]\n')
    fake.chmod(0o755)
    requirements = ["a'b", "c d", "$(touch pwned)"]
    prefix = druvok._pip_install_wrapper(requirements)
    assert prefix.startswith("(PIP_DISABLE_PIP_VERSION_CHECK=1 python3 -m pip install --quiet "
                             "--no-warn-script-location 'a'\\''b' 'c d' '$(touch pwned)' || ")
    assert prefix.endswith(" --user) && \"$0\" \"$@\"")
    log = tmp_path / "args.log"
    res = run_command(["sh", "-c", prefix, "sh", "-c", "echo ran \"$0\" \"$1\"", "arg0", "arg1"], tmp_path,
                      f"{bindir}{os.pathsep}{os.environ['PATH']}", {"ARGS_LOG": str(log)})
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
    assert bare["outputs"] == [{"name": own + "_outputs", "type": "pkl"}]
    container = bare["implementation"]["container"]
    assert list(container) == ["image", "command", "args"]
    assert container["image"] == "img"
    assert container["args"] == ["--" + own.replace("_", "-") + "-outputs", {"outputPath": own + "_outputs"}]
    assert len(container["command"]) == 4

    parent = druvok._func_name("p")
    with_parents = druvok.build_component_spec_dict(component("c", parents=["p"]), [], ["x"], "img")
    assert with_parents["inputs"] == [{"name": parent + "_outputs", "type": "pkl"}]
    assert len(with_parents["implementation"]["container"]["command"]) == 7

    spec = druvok.build_component_spec_dict(component("c"), [P(name="my_t", type="tuple", value="(1,)")], [], "i")
    assert spec["inputs"] == [{"name": "my_t", "type": "JsonArray", "default": "[1]", "optional": True}]
    assert spec["implementation"]["container"]["args"][0] == {
        "if": {"cond": {"isPresent": "my_t"}, "then": ["--my_t", {"inputValue": "my_t"}]}}
    assert druvok.build_component_spec_dict(component("solo"), [], [], "img") == bare
    # b64encode("abc") is YWJj.
    assert druvok.build_component_spec_dict(component("abc"), [], [], "img")["name"] == "Component YWJj"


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
            OstrelComponentModel(identifier="i", name="n", parents=[{"id": "x"}]), [], [], "img")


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
    assert "'cloudpickle==3.0.0'" in spec["implementation"]["container"]["command"][2]
    assert text == yaml.dump(spec, sort_keys=False)

    calls.clear()
    empty = yaml.safe_load(druvok.build_component_yaml(comp, requirements=[], docker_image=""))
    assert calls == []
    assert len(empty["implementation"]["container"]["command"]) == 4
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
    params = [P(name="b", type="int", value="1"), P(name="a", type="int", value="2"),
              P(name="b", type="int", value="3")]
    inputs = druvok._component_workflow_template_inputs(["component_Zm9v", "component_Zm9v"], params)
    assert inputs == {
        "parameters": [{"name": "a"}, {"name": "b"}, {"name": "b"}],
        "artifacts": [{"name": "component-zm9v-component_Zm9v_outputs",
                       "path": "/tmp/inputs/component_Zm9v_outputs/data"}] * 2,
    }
    assert druvok._component_workflow_template_outputs("component_Zm9v") == {"artifacts": [
        {"name": "component-zm9v-component_Zm9v_outputs", "path": "/tmp/outputs/component_Zm9v_outputs/data"}]}
    assert json.loads(druvok._component_arguments_parameters_annotation(params)) == {
        "a": "{{inputs.parameters.a}}", "b": "{{inputs.parameters.b}}"}
    with pytest.raises(TypeError, match="Argument 'func_name' must be str"):
        druvok._component_workflow_template_outputs(None)


def test_workflow_component_template():
    comp = component("c", parents=["p"])
    params = [P(name="n", type="int", value="1")]
    tmpl = druvok._build_workflow_component_template(comp, params, ["r==1"], "img:1")
    F = druvok._func_name("c")
    assert list(tmpl) == ["name", "container", "inputs", "outputs", "metadata"]
    assert tmpl["name"] == druvok._k8s_name(F)
    assert list(tmpl["container"]) == ["args", "command", "env", "image"]
    assert tmpl["container"]["env"] == [{"name": "KUBEFLOW_RUN_ID", "value": "{{workflow.uid}}"}]
    spec = druvok.build_component_spec_dict(comp, params, ["r==1"], "img:1")
    assert tmpl["container"]["command"] == spec["implementation"]["container"]["command"]
    annotations = tmpl["metadata"]["annotations"]
    assert list(annotations) == ["ostrel", KFP + "/component_spec", KFP + "/component_ref",
                                 KFP + "/arguments.parameters"]
    assert json.loads(annotations[KFP + "/component_spec"]) == spec
    digest = hashlib.sha256(druvok.build_component_yaml(comp, params, ["r==1"], "img:1").encode()).hexdigest()
    assert json.loads(annotations[KFP + "/component_ref"]) == {"digest": digest, "url": "component.yaml"}
    assert tmpl["metadata"]["labels"] == {KFP + "/kfp_sdk_version": "1.8.22", KFP + "/pipeline-sdk-type": "kfp",
                                          KFP + "/enable_caching": "true"}
    assert druvok._build_workflow_component_template(comp, params, ["r==1"], "img:1") == tmpl

    bare = druvok._build_workflow_component_template(component("c"), [], [], "img")
    assert list(bare) == ["name", "container", "outputs", "metadata"]
    assert len(bare["metadata"]["annotations"]) == 3
    with pytest.raises(TypeError, match="Argument 'docker_image' must be str"):
        druvok._build_workflow_component_template(comp, [], [], None)


# ---------------------------------------------------------------------------
# Workflow pipeline document, run by a local runner
# ---------------------------------------------------------------------------

PLACEHOLDER = re.compile(r"\{\{([^}]+)\}\}")


def substitute(text, context):
    return PLACEHOLDER.sub(lambda m: context[m.group(1)], text)


def run_workflow(doc, workdir, path, extra_env=None):
    """Run an Argo Workflow's DAG locally, each container as a process.

    Tasks run in dependency order; parameters are resolved from the workflow
    arguments through the DAG template, artifacts are passed from a parent
    task's output path to the child template's input path, and every container
    path under /tmp is mapped into the task's own directory.
    """
    spec = doc["spec"]
    templates = {t["name"]: t for t in spec["templates"]}
    assert len(templates) == len(spec["templates"])
    arguments = {p["name"]: p["value"] for p in spec["arguments"]["parameters"]}
    dag_template = templates[spec["entrypoint"]]
    dag_inputs = {p["name"]: arguments[p["name"]] for p in dag_template.get("inputs", {}).get("parameters", [])}
    tasks = {t["name"]: t for t in dag_template["dag"]["tasks"]}
    produced, order = {}, []
    while len(produced) < len(tasks):
        ready = [t for name, t in sorted(tasks.items())
                 if name not in produced and all(d in produced for d in t.get("dependencies", []))]
        assert ready, "the DAG has a cycle or an unknown dependency"
        for task in ready:
            tmpl = templates[task["template"]]
            root = workdir / task["name"]

            def local(text):
                return str(root) + text[len("/tmp"):] if text.startswith(("/tmp/inputs/", "/tmp/outputs/")) else text

            task_args = task.get("arguments", {})
            params = {p["name"]: substitute(p["value"], {f"inputs.parameters.{k}": v for k, v in dag_inputs.items()})
                      for p in task_args.get("parameters", [])}
            declared = tmpl.get("inputs", {})
            assert sorted(p["name"] for p in declared.get("parameters", [])) == sorted(params)
            input_paths = {a["name"]: local(a["path"]) for a in declared.get("artifacts", [])}
            assert sorted(input_paths) == sorted(a["name"] for a in task_args.get("artifacts", []))
            for artifact in task_args.get("artifacts", []):
                source = re.fullmatch(r"\{\{tasks\.([^.]+)\.outputs\.artifacts\.([^}]+)\}\}", artifact["from"])
                os.makedirs(os.path.dirname(input_paths[artifact["name"]]), exist_ok=True)
                shutil.copyfile(produced[source.group(1)][source.group(2)], input_paths[artifact["name"]])
            context = {f"inputs.parameters.{k}": v for k, v in params.items()}
            context["workflow.uid"] = "uid-1234"
            container = tmpl["container"]
            env = {e["name"]: substitute(e["value"], context) for e in container["env"]}
            env.update(extra_env or {})
            args = [local(substitute(a, context)) for a in container["args"]]
            root.mkdir(parents=True, exist_ok=True)
            res = run_command(container["command"] + args, root, path, env)
            assert res.returncode == 0, (task["name"], res.stderr)
            produced[task["name"]] = {a["name"]: local(a["path"]) for a in tmpl["outputs"]["artifacts"]}
            order.append(task["name"])
    return produced, order


def make_pipeline():
    load = component("load", "x = 40\nnoise = 'ñ✓'", outputs=["x", "noise"])
    add = component("add", "y = x + count\nif flag:\n    y = -y", parents=["load"], inputs=["x"], outputs=["y"])
    report = component(
        "report ✓ data",
        "import os\nsummary = (x, y, label, pair, cfg, dataset['metadata']['resource_id'], os.environ['KUBEFLOW_RUN_ID'])",
        parents=["add", "load"], inputs=["x", "y"], outputs=["summary"], imports=["import json"])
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
        ("dataset", "JsonObject", json.dumps({"metadata": {"dataset_version_id": None, "is_latest": None,
                                                           "resource_id": 11, "resource_name": None,
                                                           "resource_type": "brevon_dataset"},
                                              "type": "String", "value": "'ds'"}, sort_keys=True))]
    spec = doc["spec"]
    assert list(spec) == ["entrypoint", "templates", "arguments", "serviceAccountName"]
    assert spec["entrypoint"] == "pipeline-3f2a9c-e"
    assert spec["serviceAccountName"] == "pipeline-runner"
    names = [t["name"] for t in spec["templates"]]
    assert names[-1] == "pipeline-3f2a9c-e" and names[:-1] == sorted(names[:-1]) and len(names) == 4
    for name in names:
        assert K8S_NAME.match(name) and len(name) <= 63, name
    assert all(t["container"]["image"] == "python:3.12" for t in spec["templates"][:-1])
    assert [a["name"] for a in spec["arguments"]["parameters"]] == [p.name for p in pipeline.parameters]
    dag = spec["templates"][-1]
    assert [p["name"] for p in dag["inputs"]["parameters"]] == sorted(p.name for p in pipeline.parameters)
    tasks = dag["dag"]["tasks"]
    assert [t["name"] for t in tasks] == sorted(names[:-1])
    by_name = {t["name"]: t for t in tasks}
    report = by_name[druvok._k8s_name(druvok._func_name("report ✓ data"))]
    load_t, add_t = druvok._k8s_name(druvok._func_name("load")), druvok._k8s_name(druvok._func_name("add"))
    assert report["dependencies"] == sorted([load_t, add_t])
    assert [a["name"] for a in report["arguments"]["artifacts"]] == sorted(a["name"] for a in report["arguments"]["artifacts"])
    assert "dependencies" not in by_name[load_t] and "artifacts" not in by_name[load_t]["arguments"]


def test_pipeline_runs_locally(tmp_path, python3_on_path):
    doc = yaml.safe_load(druvok.build_pipeline_yaml(make_pipeline(), "python:3.11"))
    produced, order = run_workflow(doc, tmp_path, python3_on_path, {"PIP_NO_INDEX": "1"})
    load_t, add_t, report_t = (druvok._k8s_name(druvok._func_name(n)) for n in ("load", "add", "report ✓ data"))
    assert order.index(load_t) < order.index(add_t) < order.index(report_t)
    (report_out,) = produced[report_t].values()
    assert load_artifact(report_out) == {"summary": (40, 42, "hello", [1, "a"], {"k": [True, None]}, 11, "uid-1234")}
    (add_out,) = produced[add_t].values()
    assert load_artifact(add_out) == {"y": 42}
    (load_out,) = produced[load_t].values()
    assert load_artifact(load_out) == {"x": 40, "noise": "ñ✓"}


def test_pipeline_edge_cases(monkeypatch):
    empty = yaml.safe_load(druvok.build_pipeline_yaml(OstrelPipelineModel(identifier="abc"), ""))
    assert empty["spec"]["entrypoint"] == "pipeline-abc"
    assert empty["spec"]["templates"] == [{"name": "pipeline-abc", "dag": {"tasks": []}}]
    assert empty["spec"]["arguments"] == {"parameters": []}
    assert json.loads(empty["metadata"]["annotations"][KFP + "/pipeline_spec"]) == {"name": "pipeline_abc"}

    plain = OstrelPipelineModel(identifier="x-1", graph={"components": [component("a")]})
    doc = yaml.safe_load(druvok.build_pipeline_yaml(plain, "img"))
    assert doc["spec"]["templates"][-1]["dag"]["tasks"] == [{"name": doc["spec"]["templates"][0]["name"],
                                                             "template": doc["spec"]["templates"][0]["name"]}]

    # Two exports differ only in the compilation time.
    first = druvok.build_pipeline_yaml(make_pipeline(), "img")
    second = druvok.build_pipeline_yaml(make_pipeline(), "img")
    strip = re.compile(r"pipeline_compilation_time: '[^']*'")
    assert strip.sub("", first) == strip.sub("", second)

    with pytest.raises(TypeError, match=r"Argument 'docker_image' must be one of \[str, NoneType\]"):
        druvok.build_pipeline_yaml(plain, b"img")
    with pytest.raises(TypeError, match="Argument 'components' must be list, got tuple"):
        druvok._build_pipeline_dag_template("e", (), [])
