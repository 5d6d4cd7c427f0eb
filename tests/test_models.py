"""Data models: captured output records and pipeline parameters.

Runs under pydantic 2 and, in a separate environment, under pydantic 1.10.
"""

import json

import nbformat
import pydantic
import pytest

from ostrel_core.misc.models import captured as captured_mod
from ostrel_core.misc.models import parameter as parameter_mod
from ostrel_core.misc.models.captured import OstrelCapturedModel
from ostrel_core.misc.models.parameter import (
    OstrelParameterMetadataModel,
    OstrelParameterModel,
    _parameter_model_validator,
)

PYDANTIC_V1 = pydantic.VERSION < "2.0.0"
v1_only = pytest.mark.skipif(not PYDANTIC_V1, reason="pydantic 1 behaviour")
v2_only = pytest.mark.skipif(PYDANTIC_V1, reason="pydantic 2 behaviour")

VALIDATION_ERROR = pydantic.ValidationError
FIELDS = ["type", "wait", "data", "metadata", "transient", "update", "name", "text", "execution_count"]
INVALID = "Expected one of ['clear_output', 'display_data', 'execute_result', 'stream']."


def dump(model):
    return model.dict() if PYDANTIC_V1 else model.model_dump()


def file_form_outputs(outputs):
    """Outputs as a v4 notebook file stores them (multi-line text as lists)."""
    nb = nbformat.v4.new_notebook()
    nb.cells.append(nbformat.v4.new_code_cell("x", outputs=outputs))
    return json.loads(nbformat.writes(nb, version=4))["cells"][0]["outputs"]


def validate_outputs(outputs):
    """Validate outputs in file form against the nbformat v4 schema."""
    nb = nbformat.v4.new_notebook()
    cell = nbformat.v4.new_code_cell("x")
    nb.cells.append(cell)
    data = json.loads(nbformat.writes(nb, version=4))
    data["cells"][0]["outputs"] = outputs
    nbformat.validate(nbformat.reads(json.dumps(data), as_version=4))


# ---------------------------------------------------------------------------
# OstrelCapturedModel
# ---------------------------------------------------------------------------


def test_captured_round_trip_through_notebook_file_outputs():
    outputs = file_form_outputs(
        [
            nbformat.v4.new_output("stream", name="stdout", text="line 1\nline 2"),
            nbformat.v4.new_output("stream", name="stderr", text="warn\n"),
            nbformat.v4.new_output(
                "display_data", data={"text/plain": "x", "text/html": "<b>x</b>"}, metadata={"isolated": True}
            ),
            nbformat.v4.new_output("execute_result", data={"text/plain": "42"}, execution_count=7),
        ]
    )
    records = [OstrelCapturedModel.from_ipynb_output(o) for o in outputs]
    assert [r.type for r in records] == ["stream", "stream", "display_data", "execute_result"]
    assert records[0].text == "line 1\nline 2" and records[0].name == "stdout"
    assert records[1].text == "warn\n"
    assert records[3].execution_count == 7

    produced = [r.to_ipynb_output() for r in records]
    validate_outputs(produced)
    for mine, theirs in zip(produced, outputs):
        if mine["output_type"] == "stream":
            assert "".join(mine["text"]) == "".join(theirs["text"])
            assert mine["name"] == theirs["name"]
        else:
            assert mine == theirs
    # nbformat reads our stream lists back to the same text
    nb = nbformat.v4.new_notebook()
    nb.cells.append(nbformat.v4.new_code_cell("x"))
    data = json.loads(nbformat.writes(nb, version=4))
    data["cells"][0]["outputs"] = produced
    back = nbformat.reads(json.dumps(data), as_version=4).cells[0].outputs
    assert back[0].text == "line 1\nline 2" and back[1].text == "warn\n"


def test_captured_records_from_capture_validate_as_notebook_outputs():
    records = [
        OstrelCapturedModel(type="stream", name="stdout", text="a\nb\n"),
        OstrelCapturedModel(type="stream", name="stderr", text=""),
        OstrelCapturedModel(type="display_data", data={"text/plain": "p"}, metadata={}, transient={"display_id": "d"}),
        OstrelCapturedModel(type="execute_result", data={"text/plain": "1"}, metadata={}, execution_count=None),
    ]
    validate_outputs([r.to_ipynb_output() for r in records])


@pytest.mark.parametrize(
    "text, lines",
    [
        ("a\nb", ["a\n", "b"]),
        ("a\n", ["a\n", ""]),
        ("", [""]),
        ("\n\n", ["\n", "\n", ""]),
        ("no newline", ["no newline"]),
    ],
)
def test_captured_stream_text_lines(text, lines):
    record = OstrelCapturedModel(type="stream", name="stdout", text=text)
    out = record.to_ipynb_output()
    assert out == {"name": "stdout", "output_type": "stream", "text": lines}
    assert list(out) == ["name", "output_type", "text"]
    assert OstrelCapturedModel.from_ipynb_output(out).text == text


def test_captured_from_ipynb_stream_example():
    record = OstrelCapturedModel.from_ipynb_output({"output_type": "stream", "name": "stdout", "text": ["a\n", "b"]})
    assert record.text == "a\nb"
    assert record.to_ipynb_output() == {"name": "stdout", "output_type": "stream", "text": ["a\n", "b"]}


@pytest.mark.parametrize(
    "output, expected_keys, fields",
    [
        ({"output_type": "display_data", "data": {"text/plain": "x"}}, ["data", "metadata", "output_type"],
         {"metadata": None, "data": {"text/plain": "x"}}),
        ({"output_type": "execute_result", "data": {}, "metadata": {"m": 1}, "execution_count": 3},
         ["data", "metadata", "output_type", "execution_count"], {"execution_count": 3, "metadata": {"m": 1}}),
        ({"output_type": "execute_result", "data": {}}, ["data", "metadata", "output_type", "execution_count"],
         {"execution_count": None}),
        ({"output_type": "clear_output", "wait": True, "metadata": {}}, ["metadata", "output_type"],
         {"wait": False, "metadata": {}}),
        # keys that the kind does not use are not read
        ({"output_type": "display_data", "data": {}, "transient": {"display_id": "a"}, "update": True},
         ["data", "metadata", "output_type"], {"transient": None, "update": False}),
    ],
)
def test_captured_non_stream_conversions(output, expected_keys, fields):
    record = OstrelCapturedModel.from_ipynb_output(output)
    for key, value in fields.items():
        assert getattr(record, key) == value
    out = record.to_ipynb_output()
    assert list(out) == expected_keys
    assert out["output_type"] == output["output_type"]
    assert out["metadata"] == record.metadata


def test_captured_clear_output_with_wait_loses_wait():
    record = OstrelCapturedModel(type="clear_output", wait=True, metadata={"a": 1})
    out = record.to_ipynb_output()
    assert out == {"metadata": {"a": 1}, "output_type": "clear_output"}
    assert OstrelCapturedModel.from_ipynb_output(out).wait is False


@pytest.mark.parametrize(
    "output, exc, message",
    [
        ({"output_type": "error", "ename": "E", "evalue": "", "traceback": []}, ValueError,
         "Invalid 'type': 'error'. " + INVALID),
        ({"output_type": None}, ValueError, "Invalid 'type': 'None'. " + INVALID),
        ({}, KeyError, "output_type"),
        ({"output_type": "display_data"}, KeyError, "data"),
        ({"output_type": "execute_result", "metadata": {}}, KeyError, "data"),
        ({"output_type": "stream", "name": "stdout"}, KeyError, "text"),
        ({"output_type": "stream", "text": ["a"]}, KeyError, "name"),
        ({"output_type": "stream", "name": "stdout", "text": "a single string"}, TypeError, None),
        ({"output_type": "stream", "name": "stdout", "text": ["a", 1]}, TypeError, None),
        ({"output_type": 5}, TypeError, None),
        ({"output_type": "stream", "name": "stdin", "text": ["a"]}, VALIDATION_ERROR, None),
    ],
)
def test_captured_from_ipynb_output_errors(output, exc, message):
    with pytest.raises(exc) as info:
        OstrelCapturedModel.from_ipynb_output(output)
    if message is not None:
        text = info.value.args[0] if exc is KeyError else str(info.value)
        assert text == message


def test_captured_output_type_str_subclass_is_refused():
    class Text(str):
        pass

    with pytest.raises(TypeError):
        OstrelCapturedModel.from_ipynb_output({"output_type": Text("stream"), "name": "stdout", "text": ["a"]})


@pytest.mark.parametrize("method", ["from_ipynb_output", "from_ostrel_dict"])
@pytest.mark.parametrize("bad", [None, [], "x", type("D", (dict,), {})(type="stream")])
def test_captured_class_methods_refuse_non_dict(method, bad):
    with pytest.raises(TypeError):
        getattr(OstrelCapturedModel, method)(bad)


def test_captured_class_methods_take_keyword():
    assert OstrelCapturedModel.from_ipynb_output(output_obj={"output_type": "clear_output"}).type == "clear_output"
    assert OstrelCapturedModel.from_ostrel_dict(dict_obj={"type": "stream"}).type == "stream"


def test_captured_to_ipynb_output_after_invalid_assignment():
    record = OstrelCapturedModel(type="stream", name="stdout", text="x")
    record.type = "error"
    with pytest.raises(ValueError, match=r"^Invalid 'type': 'error'\. Expected one of"):
        record.to_ipynb_output()
    record = OstrelCapturedModel(type="stream", name="stdout")
    with pytest.raises(AttributeError):
        record.to_ipynb_output()


def test_captured_ostrel_dict_form():
    record = OstrelCapturedModel(type="stream", name="stderr", text="t")
    d = record.to_ostrel_dict()
    assert type(d) is dict and list(d) == FIELDS
    assert d == {
        "type": "stream", "wait": False, "data": None, "metadata": None, "transient": None,
        "update": False, "name": "stderr", "text": "t", "execution_count": None,
    }
    assert OstrelCapturedModel.from_ostrel_dict(d) == record
    full = OstrelCapturedModel(
        type="display_data", data={"a": 1}, metadata={"b": 2}, transient={"display_id": "i"}, update=True
    )
    assert OstrelCapturedModel.from_ostrel_dict(full.to_ostrel_dict()) == full


def test_captured_from_ostrel_dict_defaults_extras_and_no_mutation():
    given = {"type": "clear_output", "wait": True, "unknown": 1}
    record = OstrelCapturedModel.from_ostrel_dict(given)
    assert given == {"type": "clear_output", "wait": True, "unknown": 1}
    assert record.wait is True and record.text is None
    with pytest.raises(VALIDATION_ERROR):
        OstrelCapturedModel.from_ostrel_dict({"name": "stdout"})


def test_captured_conversions_do_not_change_record():
    record = OstrelCapturedModel(type="execute_result", data={"t": 1}, metadata={"m": 2}, execution_count=1)
    before = dump(record)
    record.to_ipynb_output()
    record.to_ostrel_dict()
    assert dump(record) == before


def test_captured_model_shape():
    assert OstrelCapturedModel.__doc__ == "Model definition for captured outputs of OstrelCapturedIO."
    for name in ("Any", "Callable", "ClassVar", "Dict", "List", "Optional", "Literal", "pydantic", "BaseModel"):
        assert hasattr(captured_mod, name)
    # assignment is not validated (the replayer relies on it)
    record = OstrelCapturedModel(type="display_data", data={})
    record.data = "anything"
    assert record.data == "anything"


# ---------------------------------------------------------------------------
# OstrelParameterModel / OstrelParameterMetadataModel
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "type_, value, expected",
    [
        ("str", "abc", "'abc'"),
        ("str", "'abc'", "'abc'"),
        ("str", '"abc"', '"abc"'),
        ("str", "123", "123"),
        ("str", "[1, 2]", "[1, 2]"),
        ("str", "", "''"),
        ("str", "[1, 2", "'[1, 2'"),
        ("str", "it's", '"it\'s"'),
        ("str", "a\nb", "'a\\nb'"),
        ("str", "os.system('x')", "\"os.system('x')\""),
        ("int", "abc", "abc"),
        ("list", "[1, 2", "[1, 2"),
        (None, "abc", "abc"),
    ],
)
def test_parameter_value_rewriting(type_, value, expected):
    param = OstrelParameterModel(name="p", type=type_, value=value)
    assert param.value == expected
    if type_ == "str":
        import ast

        assert isinstance(ast.literal_eval(param.value), (str, int, list))


def test_parameter_without_type_key_is_untouched():
    assert OstrelParameterModel(name="p", value="abc").value == "abc"


@v2_only
@pytest.mark.parametrize(
    "type_, value, expected",
    [("str", 5, "5"), ("str", None, "None"), ("int", 5, "5"), ("float", 2.5, "2.5")],
)
def test_parameter_non_text_values_v2(type_, value, expected):
    assert OstrelParameterModel(name="p", type=type_, value=value).value == expected


@v2_only
def test_parameter_numbers_coerced_only_for_parameter_model_v2():
    assert OstrelParameterModel(name=7, value="1").name == "7"
    assert OstrelParameterModel.model_config.get("coerce_numbers_to_str") is True
    with pytest.raises(VALIDATION_ERROR):
        OstrelParameterMetadataModel(resource_type="brevon_model", resource_name=5)


@v2_only
def test_parameter_validated_dict_is_rewritten_in_place_v2():
    given = {"name": "p", "type": "str", "value": "abc"}
    param = OstrelParameterModel.model_validate(given)
    assert param.value == "'abc'" and given["value"] == "'abc'"


@v2_only
def test_parameter_non_dict_input_raises_type_error_v2():
    with pytest.raises(TypeError, match="values"):
        OstrelParameterModel.model_validate([("name", "p")])


@v1_only
def test_parameter_numbers_and_none_v1():
    assert OstrelParameterModel(name=7, type="int", value=5).value == "5"
    with pytest.raises(KeyError, match="value"):
        OstrelParameterModel(name="p", type="str", value=None)


def test_parameter_str_without_value_raises_key_error():
    with pytest.raises(KeyError, match="value"):
        OstrelParameterModel(name="p", type="str")


@pytest.mark.parametrize(
    "kwargs",
    [
        {"name": "p", "type": "int"},
        {"type": "int", "value": "1"},
        {"name": "p", "type": "set", "value": "{1}"},
        {"name": "p", "value": "1", "metadata": {"resource_type": "brevon_thing"}},
        {"name": "p", "value": "1", "metadata": {}},
    ],
)
def test_parameter_validation_errors(kwargs):
    with pytest.raises(VALIDATION_ERROR):
        OstrelParameterModel(**kwargs)


def test_parameter_metadata():
    meta = OstrelParameterMetadataModel(resource_type="brevon_dataset")
    assert dump(meta) == {
        "resource_type": "brevon_dataset", "resource_id": None, "resource_name": None,
        "dataset_version_id": None, "is_latest": None,
    }
    param = OstrelParameterModel(
        name="data", type="int", value="3",
        metadata={"resource_type": "brevon_model", "resource_id": 4, "is_latest": True},
    )
    assert isinstance(param.metadata, OstrelParameterMetadataModel)
    assert param.metadata.resource_id == 4 and param.metadata.is_latest is True
    assert list(dump(param)) == ["name", "type", "value", "metadata"]
    copy = param.copy() if PYDANTIC_V1 else param.model_copy()
    assert copy == param


def test_parameter_validator_function():
    values = {"type": "str", "value": "abc"}
    assert _parameter_model_validator(OstrelParameterModel, values) is values
    assert values["value"] == "'abc'"
    assert _parameter_model_validator(cls=None, values={"value": "x"}) == {"value": "x"}
    # other errors of the literal evaluator propagate unchanged
    with pytest.raises(TypeError, match="unhashable"):
        _parameter_model_validator(None, {"type": "str", "value": "{[]: 1}"})
    with pytest.raises(KeyError):
        _parameter_model_validator(None, {"type": "str"})


@pytest.mark.parametrize("bad", [None, [], type("D", (dict,), {})(type="str", value="x")])
def test_parameter_validator_refuses_non_dict(bad):
    with pytest.raises(TypeError, match="'values'"):
        _parameter_model_validator(None, bad)


def test_parameter_validator_argument_count():
    with pytest.raises(TypeError):
        _parameter_model_validator({})
    with pytest.raises(TypeError):
        _parameter_model_validator(None, {}, {})


def test_parameter_module_shape():
    assert OstrelParameterModel.__doc__ == "Parameter of OstrelPipeline."
    assert OstrelParameterMetadataModel.__doc__ == "Metadata of OstrelPipeline parameter."
    assert _parameter_model_validator.__annotations__ == {
        "cls": "'OstrelParameterModel'", "values": "Dict[str, Any]", "return": "Dict[str, Any]",
    }
    for name in ("ast", "Any", "Dict", "Optional", "pydantic", "BaseModel", "ConfigDict", "Literal"):
        assert hasattr(parameter_mod, name)
    assert hasattr(parameter_mod, "root_validator" if PYDANTIC_V1 else "model_validator")


@pytest.mark.parametrize("version, api", [
    ("1.10.13", "dict"), ("2.0.0", "model_dump"), ("2.11.0a1", "model_dump"), ("10.0", "model_dump"),
])
def test_data_model_api_follows_the_major_version(monkeypatch, version, api):
    class Spy(OstrelCapturedModel):
        def dict(self, *args, **kwargs):
            return {"api": "dict"}

        def model_dump(self, *args, **kwargs):
            return {"api": "model_dump"}

    monkeypatch.setattr(pydantic, "__version__", version)
    assert Spy(type="stream", name="stdout", text="x").to_ostrel_dict() == {"api": api}
