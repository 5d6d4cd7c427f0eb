// OstrelParameterModel / OstrelParameterMetadataModel: a pipeline parameter whose
// value is Python literal text, and the platform resource it may stand for.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

// Rewrites the "value" of a "str" parameter that is not literal text into the
// literal text of that string. Returns the same dict, changed in place.
py::object parameter_model_validator(Call& c) {
  py::dict values = py::reinterpret_borrow<py::dict>(c.arg("values"));
  // Only a parameter whose "type" is "str" is rewritten. A missing type, which get returns as
  // None, or any other type leaves the dict as it came.
  if (!text_equals(values.attr("get")("type"), "str")) return std::move(values);
  py::str key("value");
  py::object literal_eval = c.g("ast").attr("literal_eval");
  try {
    // A value that literal_eval accepts is already literal text and is kept: "'abc'" or "5" stay
    // unchanged.
    literal_eval(values[key]);
  } catch (py::error_already_set& e) {
    // Only ValueError and SyntaxError mean "not a literal"; any other error from literal_eval
    // propagates.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError)) throw;
    py::object current = values[key];
    // Plain text is turned into its quoted literal: abc fails literal_eval, and repr turns it into
    // 'abc'.
    values[key] = py::repr(current);
  }
  return std::move(values);
}

void body(Module& m) {
  m.import("ast");
  m.from_import("typing", {"Any", "Dict", "Optional"});
  // The pydantic major version is read before the imports below, because it decides which
  // validator decorator exists and how the model is configured.
  const bool v1 = pydantic_v1(m.import("pydantic"));
  m.from_import("pydantic", {"BaseModel", "ConfigDict"});
  try {
    // Literal is taken from typing, falling back to typing_extensions only when that import fails.
    m.from_import("typing", {"Literal"});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.from_import("typing_extensions", {"Literal"});
  }
  if (v1) {
    m.from_import("pydantic", {"root_validator"});
  } else {
    m.from_import("pydantic", {"model_validator"});
  }

  py::object validator = m.def(Def("_parameter_model_validator", parameter_model_validator)
                                   .arg("cls", "'OstrelParameterModel'")
                                   .arg("values", "Dict[str, Any]")
                                   .returns("Dict[str, Any]")
                                   .doc("Turn the value of a 'str' parameter that is not a Python literal "
                                        "into the literal text of that string."));

  // The metadata class is built first because the parameter model's "metadata" annotation names
  // it.
  ClassBuilder meta(m, "OstrelParameterMetadataModel", {m.get("BaseModel")});
  meta.doc("Metadata of OstrelPipeline parameter.")
      .annotate("resource_type", "Literal['brevon_dataset', 'brevon_model']")
      .field("resource_id", "Optional[int]", py::none())
      .field("resource_name", "Optional[str]", py::none())
      .field("dataset_version_id", "Optional[int]", py::none())
      .field("is_latest", "Optional[bool]", py::none());
  meta.build();

  ClassBuilder cb(m, "OstrelParameterModel", {m.get("BaseModel")});
  cb.doc("Parameter of OstrelPipeline.")
      .annotate("name", "str")
      .field("type", "Optional[Literal['bool', 'int', 'float', 'str', 'dict', 'list', 'tuple']]", py::none())
      .annotate("value", "str")
      .field("metadata", "Optional[OstrelParameterMetadataModel]", py::none());
  py::dict kw;
  if (v1) {
    // In pydantic v1 the validator runs as a post root validator, after the fields have been
    // validated.
    kw["pre"] = py::bool_(false);
    cb.attr("_validate", m.get("root_validator")(**kw)(validator));
  } else {
    py::dict config;
    // In v2 the validator runs in "before" mode on the raw input, and numbers given for "value"
    // are coerced to str rather than refused.
    config["coerce_numbers_to_str"] = py::bool_(true);
    cb.attr("model_config", m.get("ConfigDict")(**config));
    kw["mode"] = py::str("before");
    cb.attr("_validate", m.get("model_validator")(**kw)(validator));
  }
  cb.build();
}

}  // namespace

OSTREL_MODULE(parameter, body)
