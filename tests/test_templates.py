"""Template environment and the pipeline Python-code template."""
import os
import subprocess
import sys
import textwrap

import pytest

import ostrel_core
from ostrel_core.misc.models import (
    OstrelComponentModel,
    OstrelParameterModel,
    OstrelPipelineModel,
)
from ostrel_core.misc.templates import kestrin
from ostrel_core.misc.templates.kestrin import BaseTemplate, SingletonInstance
from ostrel_core.misc.templates.zorbank import PyCodeTemplate

TEMPLATE_DIR = os.path.dirname(os.path.abspath(kestrin.__file__))


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(ostrel_core.__path__[0]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env=env)


def test_template_file_lies_beside_the_module():
    assert os.path.isfile(os.path.join(TEMPLATE_DIR, "zorbank_pipeline.jinja2"))


def test_singleton_metaclass():
    assert issubclass(SingletonInstance, type)
    assert SingletonInstance.__doc__ == "Singleton base class."
    assert BaseTemplate.__doc__ is None and PyCodeTemplate.__doc__ is None
    assert type(PyCodeTemplate) is SingletonInstance and PyCodeTemplate.__bases__ == (BaseTemplate,)

    calls = []

    class Counter(metaclass=SingletonInstance):
        def __init__(self, value):
            calls.append(value)
            if value == "fail":
                raise ValueError("boom")

    with pytest.raises(ValueError):
        Counter("fail")
    assert Counter not in SingletonInstance._instances
    first = Counter(1)
    assert Counter(2) is first and Counter() is first and calls == ["fail", 1]
    assert Counter._instances is SingletonInstance._instances
    assert SingletonInstance._instances[Counter] is first
    del SingletonInstance._instances[Counter]


def test_templates_are_singletons_and_base_has_no_template():
    code = PyCodeTemplate()
    assert PyCodeTemplate() is code
    base = BaseTemplate()
    assert base is not code and BaseTemplate() is base
    assert base._template is None
    with pytest.raises(RuntimeError, match=r"^No Jinja2 templates loaded\.$"):
        base.render(pipeline=None)
    assert code._template.filename == os.path.join(TEMPLATE_DIR, "zorbank_pipeline.jinja2")
    with pytest.raises(TypeError):
        code.render("positional")
    with pytest.raises(TypeError, match="multiple values for argument 'self'"):
        code.render(self=1)


def test_first_construction_rules_in_a_fresh_process(tmp_path):
    # Fresh process: nothing constructed yet, so the failing calls are the first.
    res = run_python(f"""
        import shutil
        from jinja2 import FileSystemLoader, TemplateNotFound
        from ostrel_core.misc.templates import kestrin
        from ostrel_core.misc.templates.zorbank import PyCodeTemplate

        try:
            PyCodeTemplate("argument")
        except TypeError:
            pass
        else:
            raise AssertionError("argument accepted")
        assert PyCodeTemplate not in PyCodeTemplate._instances

        # The environment is built over an empty directory: the file is missing.
        kestrin.FileSystemLoader = lambda directory: FileSystemLoader({str(tmp_path)!r})
        for _ in range(2):
            try:
                PyCodeTemplate()
            except TemplateNotFound:
                pass
            else:
                raise AssertionError("missing template accepted")
        shutil.copy({os.path.join(TEMPLATE_DIR, "zorbank_pipeline.jinja2")!r}, {str(tmp_path)!r})
        template = PyCodeTemplate()
        assert PyCodeTemplate("ignored now") is template
        print("ok")
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"


def test_render_returns_the_formatters_output(monkeypatch):
    seen = []

    def black(*, code):
        seen.append(("black", code))
        return "black:" + code

    def isort(*, code):
        seen.append(("isort", code))
        return "isort:" + code

    monkeypatch.setattr(kestrin, "format_with_black", black)
    monkeypatch.setattr(kestrin, "format_with_isort", isort)
    text = PyCodeTemplate().render()
    raw = seen[0][1]
    assert seen == [("black", raw), ("isort", "black:" + raw)]
    assert text == "isort:black:" + raw

    monkeypatch.setattr(kestrin, "format_with_black", lambda *, code: None)
    monkeypatch.setattr(kestrin, "format_with_isort", lambda *, code: code)
    assert PyCodeTemplate().render() is None
    monkeypatch.setattr(kestrin, "format_with_black", lambda *, code: 3)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        PyCodeTemplate().render()
    monkeypatch.setattr(kestrin, "format_with_black", lambda *, code: code)
    monkeypatch.setattr(kestrin, "format_with_isort", lambda *, code: b"x")
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        PyCodeTemplate().render()


def test_render_without_variables_compiles():
    compile(PyCodeTemplate().render(), "<pipeline>", "exec")


def make_pipeline():
    load = OstrelComponentModel(identifier="id-1", name="load\n'''\"\"\" data", code="values = [1, 2, 3]",
                                outputs=["values"], execution_status="successful")
    total = OstrelComponentModel(
        identifier="id-2", name="total", imports=["import math"], inputs=["values"], outputs=["result"],
        execution_status="successful",
        parents=[{"id": "id-1", "name": "load"}],
        code="def scale(v):\n    return v * factor\n\nresult = (math.fsum(scale(v) for v in values), label, options)")
    params = [
        OstrelParameterModel(name="factor", type="int", value="10"),
        OstrelParameterModel(name="label", type="str", value="it's \"quoted\"\n# not a comment"),
        OstrelParameterModel(name="options", type="dict", value="{'a': (1, None)}"),
    ]
    return OstrelPipelineModel(identifier="p-1\nimport os", parameters=params,
                               python_requirements=["cloudpickle>=2", "x'y"],
                               graph={"components": [total, load]})


def test_render_a_pipeline_into_python_that_runs():
    # The child comes first in the model: the render puts it after its parent.
    pipeline = make_pipeline()
    source = PyCodeTemplate().render(pipeline=pipeline)
    code = compile(source, "<pipeline>", "exec")
    namespace = {}
    exec(code, namespace)
    assert namespace["result"] == (60.0, "it's \"quoted\"\n# not a comment", {"a": (1, None)})
    # Texts of the model are data, never code.
    assert namespace["PIPELINE_IDENTIFIER"] == "p-1\nimport os" and "os" not in namespace
    assert namespace["PYTHON_REQUIREMENTS"] == ["cloudpickle>=2", "x'y"]
    assert namespace["PARAMETERS"] == {"factor": 10, "label": namespace["label"], "options": {"a": (1, None)}}
    # Formatted: black leaves it unchanged.
    from ostrel_core.common.utils import format_with_black, format_with_isort
    assert format_with_isort(code=format_with_black(code=source)) == source


def test_parameter_values_are_read_as_literals_only(tmp_path):
    marker = tmp_path / "ran"
    code = f"__import__('pathlib').Path({str(marker)!r}).touch()"
    # A typed value is read when the script is rendered; an untyped one when it runs.
    typed = OstrelPipelineModel(identifier="p", parameters=[OstrelParameterModel(name="n", type="int", value=code)])
    with pytest.raises(ValueError, match="Default value of parameter 'n' is not an int literal"):
        PyCodeTemplate().render(pipeline=typed)
    # An untyped one is refused, as the workflow export refuses it.
    untyped = OstrelPipelineModel(identifier="p", parameters=[OstrelParameterModel(name="n", value=code)])
    with pytest.raises(ValueError, match="Parameter 'n' has a type that cannot be exported: None"):
        PyCodeTemplate().render(pipeline=untyped)
    assert not marker.exists()


@pytest.mark.parametrize("type_, value, expected", [
    ("bool", "true", True), ("bool", "FALSE", False), ("float", "2", 2.0), ("int", "1_000", 1000),
    ("tuple", "(1, 'a')", (1, "a")),
])
def test_parameter_values_follow_the_export_rule(type_, value, expected):
    # The script reads values as the exported containers do ("true" is True, a float 2 is 2.0).
    pipeline = OstrelPipelineModel(identifier="p", parameters=[
        OstrelParameterModel(name="v", type=type_, value=value)])
    namespace = {}
    exec(compile(PyCodeTemplate().render(pipeline=pipeline), "<pipeline>", "exec"), namespace)
    assert namespace["v"] == expected and type(namespace["v"]) is type(expected)
