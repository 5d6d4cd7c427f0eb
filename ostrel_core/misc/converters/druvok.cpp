// Kubeflow Pipelines export: a component as a standalone Kubeflow Pipelines (SDK
// v1 format) component definition, and a pipeline as an Argo Workflow, both
// written as YAML without the Kubeflow Pipelines SDK. Each container runs a
// generated Python program that loads its parents' artifacts, runs the cell and
// writes its own artifact.
//
// Every function reaches the others through the module globals at call time.
#include "ostrel/support.hpp"

#include <string>

namespace {

using namespace ostrel;

constexpr const char* kKfpSdkVersion = "1.8.22";
// Annotation and label prefix of Kubeflow Pipelines, API group of Argo Workflows.
constexpr const char* kKfpPrefix = "pipelines.kubeflow.org";
constexpr const char* kArgoApiVersion = "argoproj.io/v1alpha1";
constexpr const char* kPipInstall =
    "PIP_DISABLE_PIP_VERSION_CHECK=1 python3 -m pip install --quiet --no-warn-script-location";

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// Concatenates texts (any objects are turned into text with str()).
py::str cat(std::initializer_list<py::handle> parts) {
  py::list pieces;
  for (py::handle p : parts) {
    if (PyUnicode_Check(p.ptr())) {
      pieces.append(p);
    } else {
      pieces.append(py::str(p));
    }
  }
  return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr())).release());
}

py::str kfp_key(const char* suffix) { return py::str(std::string(kKfpPrefix) + suffix); }

// {kfp_sdk_version: the SDK version}: first entry of the labels and of the
// pipeline's annotations.
py::dict kfp_sdk_version_dict(Call& c) {
  py::dict d;
  d[kfp_key("/kfp_sdk_version")] = c.g("_KFP_SDK_VERSION_LABEL");
  return d;
}

// "<function name>_outputs": the artifact a component function writes.
py::str outputs_of(py::handle func) { return cat({func, py::str("_outputs")}); }

// "{{inputs.parameters.<name>}}": a parameter placeholder of Argo.
py::str parameter_placeholder(py::handle name) { return cat({py::str("{{inputs.parameters."), name, py::str("}}")}); }

// Path of an artifact in a container: "<dir><name>/data".
py::str artifact_path(const char* dir, py::handle name) { return cat({py::str(dir), name, py::str("/data")}); }

// Argo artifact of a component function, read or written under `dir`.
py::dict artifact_entry(py::handle k8s, py::handle func, const char* dir) {
  py::dict entry;
  entry["name"] = cat({k8s(func), py::str("-"), outputs_of(func)});
  entry["path"] = artifact_path(dir, outputs_of(func));
  return entry;
}

// The exact-text check used for results and for the outside encoder's text.
py::str require_text(py::handle value) {
  if (!PyUnicode_CheckExact(value.ptr())) {
    throw py::type_error(std::string("Expected str, got ") + Py_TYPE(value.ptr())->tp_name);
  }
  return py::reinterpret_borrow<py::str>(value);
}

py::object json_dumps_sorted(Call& c, py::handle obj) {
  return c.g("json").attr("dumps")(obj, py::arg("sort_keys") = true);
}

py::object yaml_dump(Call& c, py::handle obj) { return c.g("PyYaml").attr("dump")(obj, py::arg("sort_keys") = false); }

// Sorts a list of dicts in place by their "name" item. Here and below,
// list.sort is stable and compares texts by code point.
void sort_by_item_name(Call& c, py::list items) {
  items.attr("sort")(py::arg("key") = c.g("operator").attr("itemgetter")("name"));
}

// [{"name": p.name}] of the parameters, sorted by name.
py::list sorted_name_entries(Call& c, py::handle parameters) {
  py::list sorted = py::reinterpret_steal<py::list>(steal(PySequence_List(parameters.ptr())).release());
  sorted.attr("sort")(py::arg("key") = c.g("operator").attr("attrgetter")("name"));
  py::list entries;
  for (py::handle p : sorted) {
    py::dict entry;
    entry["name"] = p.attr("name");
    entries.append(entry);
  }
  return entries;
}

// Optional typed inputs with defaults, as a component or pipeline declares them.
void append_parameter_inputs(Call& c, py::list& inputs, py::handle parameters) {
  py::object kfp_types = c.g("_PYTHON_TO_KFP_TYPE");
  py::object render = c.g("_render_default_for_spec");
  for (py::handle p : parameters) {
    py::dict entry;
    entry["name"] = p.attr("name");
    entry["type"] = kfp_types.attr("get")(p.attr("type"), "String");
    entry["default"] = render(p);
    entry["optional"] = py::bool_(true);
    inputs.append(entry);
  }
}

// Display name: the function name with "_" as blanks, first character upper-cased.
py::str display_name(py::handle func_name) {
  py::str spaced = func_name.attr("replace")("_", " ");
  Py_ssize_t n = PyUnicode_GetLength(spaced.ptr());
  if (n < 0) throw_error();
  if (n == 0) return spaced;
  py::object head = steal(PyUnicode_Substring(spaced.ptr(), 0, 1)).attr("upper")();
  py::object tail = steal(PyUnicode_Substring(spaced.ptr(), 1, n));
  return cat({head, tail});
}

// A name written into the generated program must be a plain identifier.
void require_identifier(Call& c, const char* what, py::handle name) {
  py::str text(name);
  bool ok = PyUnicode_IsIdentifier(text.ptr()) == 1 && !truth(c.g("keyword").attr("iskeyword")(text));
  if (!ok) {
    throw py::value_error(std::string(what) + " " + std::string(py::repr(text)) +
                          " is not a valid Python identifier.");
  }
}

py::object literal_eval_or_none(Call& c, py::handle text) {
  try {
    return c.g("ast").attr("literal_eval")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError)) throw;
    return py::object();
  }
}

// ---------------------------------------------------------------------------
// Names and parameter rendering
// ---------------------------------------------------------------------------

py::object func_name(Call& c) {
  py::str encoded = require_text(c.g("b64encode")(c[0]));
  // Percent-encoding with "_" in place of "%": letters, digits and "_" stay,
  // every other byte of the UTF-8 form becomes "_" and two upper-case hex
  // digits. Unlike urllib's default safe set, "/", "-", "." and "~" are encoded
  // too, so the result is always a Python identifier and, through _k8s_name, a
  // Kubernetes name.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(encoded.ptr(), &size);
  if (data == nullptr) throw_error();
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "component_";
  out.reserve(out.size() + static_cast<size_t>(size) * 3);
  for (Py_ssize_t i = 0; i < size; ++i) {
    unsigned char ch = static_cast<unsigned char>(data[i]);
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('_');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 0x0F]);
    }
  }
  return py::str(out);
}

py::object arg_flag(Call& c) { return cat({py::str("--"), c[0].attr("replace")("_", "-")}); }

py::object k8s_name(Call& c) { return c[0].attr("replace")("_", "-").attr("lower")(); }

py::object capitalize_bool(Call& c) {
  py::object value = c[0];
  Py_ssize_t n = PyUnicode_GetLength(value.ptr());
  if (n < 0) throw_error();
  if (n == 0) return value;
  py::object head = steal(PyUnicode_Substring(value.ptr(), 0, 1)).attr("upper")();
  py::object tail = steal(PyUnicode_Substring(value.ptr(), 1, n)).attr("lower")();
  return cat({head, tail});
}

py::object convert_tuple_param(Call& c) {
  py::object param = c[0];
  if (!text_equals(param.attr("type"), "tuple")) return param;
  py::object evaluated = c.g("ast").attr("literal_eval")(param.attr("value"));
  py::object as_list = steal(PySequence_List(evaluated.ptr()));
  py::dict kw;
  kw["name"] = param.attr("name");
  kw["type"] = py::str("list");
  kw["value"] = py::repr(as_list);
  kw["metadata"] = param.attr("metadata");
  return c.g("OstrelParameterModel")(**kw);
}

py::object convert_pipeline_parameter(Call& c) {
  py::object record = c.g("_convert_tuple_param")(c[0]);
  py::object metadata = record.attr("metadata");
  if (metadata.is_none()) return record;
  py::object meta_dict = metadata.attr(pydantic_v1(c.g("pydantic")) ? "dict" : "model_dump")();
  py::dict wrapped;
  wrapped["type"] = c.g("_PYTHON_TO_KFP_TYPE").attr("get")(record.attr("type"), "String");
  wrapped["value"] = record.attr("value");
  wrapped["metadata"] = meta_dict;
  py::dict kw;
  kw["name"] = record.attr("name");
  kw["type"] = py::str("dict");
  kw["value"] = py::repr(wrapped);
  return c.g("OstrelParameterModel")(**kw);
}

[[noreturn]] void invalid_default(py::handle param, const std::string& type) {
  throw py::value_error("Default value of parameter " + std::string(py::repr(param.attr("name"))) + " is not a " +
                        type + " literal: " + std::string(py::repr(param.attr("value"))));
}

// The default written into the generated function's signature. A typed value
// is parsed as a literal of its type and written back in its standard
// representation, so the program never holds anything but that literal.
py::object render_default_for_source(Call& c) {
  py::object param = c[0];
  py::object type = param.attr("type");
  py::object value = param.attr("value");
  static const char* const kTyped[] = {"bool", "int", "float", "str", "dict", "list", "tuple"};
  std::string t;
  for (const char* k : kTyped) {
    if (text_equals(type, k)) t = k;
  }
  if (t.empty()) return value;
  py::object text = t == "bool" ? c.g("_capitalize_bool")(value) : value;
  py::object parsed = literal_eval_or_none(c, text);
  if (!parsed) invalid_default(param, t);
  PyObject* p = parsed.ptr();
  bool is_int = PyLong_Check(p) && !PyBool_Check(p);
  bool ok = false;
  if (t == "bool") {
    ok = PyBool_Check(p);
  } else if (t == "int") {
    ok = is_int;
  } else if (t == "float") {
    ok = PyFloat_Check(p) || is_int;
    if (ok && is_int) {
      PyObject* f = PyNumber_Float(p);
      if (f == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error();
        PyErr_Clear();
        invalid_default(param, t);
      }
      parsed = steal(f);
    }
  } else if (t == "str") {
    ok = PyUnicode_Check(p) || parsed.is_none();
  } else if (t == "dict") {
    ok = PyDict_Check(p);
  } else if (t == "list") {
    ok = PyList_Check(p);
  } else if (t == "tuple") {
    ok = PyTuple_Check(p);
  }
  if (!ok) invalid_default(param, t);
  py::str out = py::repr(parsed);
  // An infinite float has no literal form ("inf"); such a value is refused.
  if (!literal_eval_or_none(c, out)) invalid_default(param, t);
  return std::move(out);
}

py::object render_default_for_spec(Call& c) {
  py::object param = c[0];
  py::object type = param.attr("type");
  py::object value = param.attr("value");
  if (text_equals(type, "bool")) return c.g("_capitalize_bool")(value);
  if (text_equals(type, "str")) return c.g("ast").attr("literal_eval")(value);
  if (text_equals(type, "dict") || text_equals(type, "list")) {
    return json_dumps_sorted(c, c.g("ast").attr("literal_eval")(value));
  }
  return value;
}

// ---------------------------------------------------------------------------
// Container program
// ---------------------------------------------------------------------------

py::object build_python_source(Call& c) {
  py::str F = py::reinterpret_borrow<py::str>(c.arg("func_name"));
  py::list parents = py::reinterpret_borrow<py::list>(c.arg("parents"));
  py::list inputs = py::reinterpret_borrow<py::list>(c.arg("inputs"));
  py::list outputs = py::reinterpret_borrow<py::list>(c.arg("outputs"));
  py::list imports = py::reinterpret_borrow<py::list>(c.arg("imports"));
  py::str cell_code = py::reinterpret_borrow<py::str>(c.arg("cell_code"));
  py::list parameters = py::reinterpret_borrow<py::list>(c.arg("parameters"));

  // Every name below reaches the program as code: refuse anything that is not
  // an identifier before building any text.
  require_identifier(c, "Component function name", F);
  for (py::handle p : parents) require_identifier(c, "Parent function name", p);
  for (py::handle i : inputs) require_identifier(c, "Input name", i);
  for (py::handle o : outputs) require_identifier(c, "Output name", o);
  py::object argparse_types = c.g("_ARGPARSE_TYPE");
  std::vector<py::object> converters;
  bool has_bool = false;
  bool has_json = false;
  for (py::handle param : parameters) {
    py::object name = param.attr("name");
    py::object type = param.attr("type");
    require_identifier(c, "Parameter name", name);
    PyObject* conv = PyObject_GetItem(argparse_types.ptr(), type.ptr());
    if (conv == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
      PyErr_Clear();
      throw py::value_error("Parameter " + std::string(py::repr(name)) + " has a type that cannot be exported: " +
                            std::string(py::repr(type)));
    }
    converters.push_back(steal(conv));
    if (text_equals(type, "bool")) has_bool = true;
    if (text_equals(type, "dict") || text_equals(type, "list")) has_json = true;
  }
  std::vector<py::object> defaults;
  py::object render = c.g("_render_default_for_source");
  for (py::handle param : parameters) defaults.push_back(require_text(render(param)));

  py::object arg_flag_fn = c.g("_arg_flag");
  py::list lines;
  auto add = [&](std::initializer_list<py::handle> parts) { lines.append(cat(parts)); };
  auto add_text = [&](const char* text) { lines.append(py::str(text)); };
  py::str in4("    ");
  py::str inputs_var = cat({py::str("_"), F, py::str("_inputs")});
  py::str outputs_var = cat({py::str("_"), F, py::str("_outputs")});

  add_text("def _make_parent_dirs_and_return_path(file_path: str):");
  add_text("    import os");
  add_text("    os.makedirs(os.path.dirname(file_path), exist_ok=True)");
  add_text("    return file_path");
  add_text("");
  add({py::str("def "), F, py::str("(")});
  for (py::handle p : parents) add({in4, p, py::str("_outputs_path,")});
  add({in4, F, py::str("_outputs_path,")});
  for (size_t i = 0; i < parameters.size(); ++i) {
    add({in4, parameters[i].attr("name"), py::str(" = "), defaults[i], py::str(",")});
  }
  add_text("):");
  add_text("    from typing import Any, Dict");
  add_text("");
  add_text("    import cloudpickle");
  add_text("");
  for (py::handle s : imports) add({in4, s});
  if (imports.size() > 0) add_text("");
  add({in4, inputs_var, py::str(": Dict[str, Any] = {}")});
  for (py::handle p : parents) {
    add({py::str("    with open("), p, py::str("_outputs_path, mode=\"rb\") as reader:")});
    add({py::str("        "), inputs_var, py::str(".update(cloudpickle.load(reader))")});
  }
  add_text("");
  for (py::handle i : inputs) add({in4, i, py::str(": Any = "), inputs_var, py::str(".get(\""), i, py::str("\")")});
  if (inputs.size() > 0) add_text("");
  py::list code_lines = cell_code.attr("split")("\n");
  for (py::handle line : code_lines) {
    if (PyUnicode_GetLength(line.ptr()) == 0) {
      add_text("");
    } else {
      add({in4, line});
    }
  }
  add_text("");
  add({in4, outputs_var, py::str(": Dict[str, Any] = {}")});
  for (py::handle o : outputs) {
    add({in4, outputs_var, py::str("[\""), o, py::str("\"] = locals().get(\""), o, py::str("\")")});
  }
  add_text("");
  add({py::str("    with open("), F, py::str("_outputs_path, mode=\"wb\") as writer:")});
  add({py::str("        cloudpickle.dump("), outputs_var, py::str(", writer)")});
  add_text("");
  if (has_bool) {
    // The rules of distutils' strtobool, written out: distutils is gone from
    // Python 3.12 on.
    add_text("def _deserialize_bool(s) -> bool:");
    add_text("    value = s.lower()");
    add_text("    if value in (\"y\", \"yes\", \"t\", \"true\", \"on\", \"1\"):");
    add_text("        return True");
    add_text("    if value in (\"n\", \"no\", \"f\", \"false\", \"off\", \"0\"):");
    add_text("        return False");
    add_text("    raise ValueError(\"invalid truth value %r\" % (s,))");
    add_text("");
  }
  if (has_json) add_text("import json");
  add_text("import argparse");
  add({py::str("_parser = argparse.ArgumentParser(prog='"), display_name(F), py::str("', description='')")});
  for (py::handle p : parents) {
    py::object flag = arg_flag_fn(p);
    add({py::str("_parser.add_argument(\""), flag, py::str("-outputs\", dest=\""), p,
         py::str("_outputs_path\", type=str, required=True, default=argparse.SUPPRESS)")});
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    py::object name = parameters[i].attr("name");
    add({py::str("_parser.add_argument(\"--"), name, py::str("\", dest=\""), name, py::str("\", type="),
         converters[i], py::str(", required=False, default=argparse.SUPPRESS)")});
  }
  add({py::str("_parser.add_argument(\""), arg_flag_fn(F), py::str("-outputs\", dest=\""), F,
       py::str("_outputs_path\", type=_make_parent_dirs_and_return_path, required=True, "
               "default=argparse.SUPPRESS)")});
  add_text("_parsed_args = vars(_parser.parse_args())");
  add_text("");
  add({py::str("_outputs = "), F, py::str("(**_parsed_args)")});
  add_text("");
  return steal(PyUnicode_Join(py::str("\n").ptr(), lines.ptr()));
}

// ---------------------------------------------------------------------------
// Standalone component definition
// ---------------------------------------------------------------------------

py::object pip_install_wrapper(Call& c) {
  py::list words;
  for (py::handle r : py::reinterpret_borrow<py::list>(c[0])) {
    py::str text(r);
    words.append(cat({py::str("'"), text.attr("replace")("'", "'\\''"), py::str("'")}));
  }
  py::str joined = py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str(" ").ptr(), words.ptr())).release());
  py::str cmd(kPipInstall);
  return cat({py::str("("), cmd, py::str(" "), joined, py::str(" || "), cmd, py::str(" "), joined,
              py::str(" --user) && \"$0\" \"$@\"")});
}

py::object build_container_args(Call& c) {
  py::str F = py::reinterpret_borrow<py::str>(c[0]);
  py::object arg_flag_fn = c.g("_arg_flag");
  py::list args;
  for (py::handle p : py::reinterpret_borrow<py::list>(c[1])) {
    args.append(cat({arg_flag_fn(p), py::str("-outputs")}));
    py::dict path;
    path["inputPath"] = outputs_of(p);
    args.append(path);
  }
  for (py::handle param : py::reinterpret_borrow<py::list>(c[2])) {
    py::object name = param.attr("name");
    py::dict cond;
    cond["isPresent"] = name;
    py::dict value;
    value["inputValue"] = name;
    py::list then;
    then.append(cat({py::str("--"), name}));
    then.append(value);
    py::dict branch;
    branch["cond"] = cond;
    branch["then"] = then;
    py::dict item;
    item["if"] = branch;
    args.append(item);
  }
  args.append(cat({arg_flag_fn(F), py::str("-outputs")}));
  py::dict out;
  out["outputPath"] = outputs_of(F);
  args.append(out);
  return std::move(args);
}

py::object build_inputs_spec(Call& c) {
  py::list inputs;
  for (py::handle p : py::reinterpret_borrow<py::list>(c[0])) {
    py::dict entry;
    entry["name"] = outputs_of(p);
    entry["type"] = py::str("pkl");
    inputs.append(entry);
  }
  append_parameter_inputs(c, inputs, c[1]);
  return std::move(inputs);
}

py::object build_outputs_spec(Call& c) {
  py::dict entry;
  entry["name"] = outputs_of(c[0]);
  entry["type"] = py::str("pkl");
  py::list outputs;
  outputs.append(entry);
  return std::move(outputs);
}

py::object build_ostrel_annotation(Call& c) {
  py::object component = c[0];
  py::object version = c.g("_fetchVersion")();
  py::dict info;
  info["identifier"] = component.attr("identifier");
  info["name"] = component.attr("name");
  info["cell_code"] = component.attr("code");
  info["type"] = component.attr("metadata").attr("componentType");
  info["headercolor"] = component.attr("metadata").attr("headerColor");
  py::object encoded = c.g("b64encode")(info);
  py::dict payload;
  payload["version"] = version;
  payload["component"] = encoded;
  return c.g("json").attr("dumps")(payload);
}

py::list parent_func_names(Call& c, py::handle component) {
  py::object fn = c.g("_func_name");
  py::list names;
  for (py::handle parent : component.attr("parents")) {
    names.append(fn(parent[py::str("name")]));
  }
  return names;
}

py::list convert_each(Call& c, const char* converter, py::handle parameters) {
  py::object fn = c.g(converter);
  py::list out;
  for (py::handle p : parameters) out.append(fn(p));
  return out;
}

py::object build_component_spec_dict(Call& c) {
  py::object component = c.arg("component");
  py::list requirements = py::reinterpret_borrow<py::list>(c.arg("requirements"));
  py::object F = c.g("_func_name")(component.attr("name"));
  py::list parents = parent_func_names(c, component);
  py::list converted = convert_each(c, "_convert_tuple_param", c.arg("parameters"));

  py::dict kw;
  kw["func_name"] = F;
  kw["parents"] = parents;
  kw["inputs"] = component.attr("inputs");
  kw["outputs"] = component.attr("outputs");
  kw["imports"] = component.attr("imports");
  kw["cell_code"] = component.attr("code");
  kw["parameters"] = converted;
  py::object program = c.g("_build_python_source")(**kw);

  py::object bootstrap = c.g("_BOOTSTRAP");
  py::list command;
  if (requirements.size() > 0) {
    command.append(py::str("sh"));
    command.append(py::str("-c"));
    command.append(c.g("_pip_install_wrapper")(requirements));
  }
  command.append(py::str("sh"));
  command.append(py::str("-ec"));
  command.append(bootstrap);
  command.append(program);

  py::dict spec;
  spec["name"] = display_name(F);
  py::dict annotations;
  annotations["ostrel"] = c.g("_build_ostrel_annotation")(component);
  py::dict metadata;
  metadata["annotations"] = annotations;
  spec["metadata"] = metadata;
  py::list inputs = c.g("_build_inputs_spec")(parents, converted);
  if (inputs.size() > 0) spec["inputs"] = inputs;
  spec["outputs"] = c.g("_build_outputs_spec")(F);
  py::dict container;
  container["image"] = c.arg("docker_image");
  container["command"] = command;
  container["args"] = c.g("_build_container_args")(F, parents, converted);
  py::dict implementation;
  implementation["container"] = container;
  spec["implementation"] = implementation;
  return std::move(spec);
}

// The image given, or when empty that of the running Python.
py::object image_or_default(Call& c, py::object image) {
  if (!image.is_none() && truth(image)) return image;
  return cat({py::str("python:"), py::str(c.g("get_python_version")())});
}

py::object build_component_yaml(Call& c) {
  py::object parameters = c.arg("parameters");
  py::object requirements = c.arg("requirements");
  py::object image = image_or_default(c, c.arg("docker_image"));
  if (parameters.is_none()) parameters = py::list();
  if (requirements.is_none()) {
    py::list skip;
    skip.append(py::str("ostrel-core"));
    requirements = c.g("get_pip_freeze")(py::arg("exclude_editable") = true, py::arg("skip") = skip);
    check_result("list", requirements);
  }
  py::dict kw;
  kw["component"] = c.arg("component");
  kw["parameters"] = parameters;
  kw["requirements"] = requirements;
  kw["docker_image"] = image;
  py::object spec = c.g("build_component_spec_dict")(**kw);
  return yaml_dump(c, spec);
}

// ---------------------------------------------------------------------------
// Workflow component templates
// ---------------------------------------------------------------------------

py::object resolve_arg_for_workflow(Call& c) {
  py::object arg = c[0];
  py::list out;
  if (PyUnicode_Check(arg.ptr())) {
    out.append(arg);
    return std::move(out);
  }
  if (PyDict_Check(arg.ptr())) {
    py::dict d = py::reinterpret_borrow<py::dict>(arg);
    static const char* const kPaths[][2] = {{"inputPath", "/tmp/inputs/"}, {"outputPath", "/tmp/outputs/"}};
    for (const auto& path : kPaths) {
      if (d.contains(path[0])) {
        out.append(artifact_path(path[1], d[path[0]]));
        return std::move(out);
      }
    }
    if (d.contains("inputValue")) {
      py::object v = d["inputValue"];
      if (!PyUnicode_Check(v.ptr())) {
        throw py::type_error(std::string("'inputValue' must be str, got ") + Py_TYPE(v.ptr())->tp_name);
      }
      out.append(parameter_placeholder(v));
      return std::move(out);
    }
    if (d.contains("if")) {
      py::object then = d["if"][py::str("then")];
      py::object resolve = c.g("_resolve_arg_for_workflow");
      for (py::handle item : then) {
        py::object part = resolve(item);
        out.attr("extend")(part);
      }
      return std::move(out);
    }
  }
  throw py::value_error("Unsupported component spec arg: " + std::string(py::repr(arg)));
}

py::object resolve_args_for_workflow(Call& c) {
  py::object resolve = c.g("_resolve_arg_for_workflow");
  py::list out;
  for (py::handle arg : py::reinterpret_borrow<py::list>(c[0])) out.attr("extend")(resolve(arg));
  return std::move(out);
}

py::object component_workflow_template_inputs(Call& c) {
  py::list parents = py::reinterpret_borrow<py::list>(c[0]);
  py::list parameters = py::reinterpret_borrow<py::list>(c[1]);
  py::dict inputs;
  if (parameters.size() > 0) inputs["parameters"] = sorted_name_entries(c, parameters);
  if (parents.size() > 0) {
    py::object k8s = c.g("_k8s_name");
    py::list artifacts;
    for (py::handle p : parents) artifacts.append(artifact_entry(k8s, p, "/tmp/inputs/"));
    inputs["artifacts"] = artifacts;
  }
  if (inputs.size() == 0) return py::none();
  return std::move(inputs);
}

py::object component_workflow_template_outputs(Call& c) {
  py::list artifacts;
  artifacts.append(artifact_entry(c.g("_k8s_name"), c[0], "/tmp/outputs/"));
  py::dict outputs;
  outputs["artifacts"] = artifacts;
  return std::move(outputs);
}

py::object component_arguments_parameters_annotation(Call& c) {
  py::dict placeholders;
  for (py::handle p : py::reinterpret_borrow<py::list>(c[0])) {
    py::object name = p.attr("name");
    placeholders[name] = parameter_placeholder(name);
  }
  return json_dumps_sorted(c, placeholders);
}

py::object build_workflow_component_template(Call& c) {
  py::object component = c.arg("component");
  py::object F = c.g("_func_name")(component.attr("name"));
  py::list parents = parent_func_names(c, component);
  py::list converted = convert_each(c, "_convert_tuple_param", c.arg("parameters"));
  py::object T = c.g("_k8s_name")(F);

  py::dict kw;
  kw["component"] = component;
  kw["parameters"] = converted;
  kw["requirements"] = c.arg("requirements");
  kw["docker_image"] = c.arg("docker_image");
  py::object spec = c.g("build_component_spec_dict")(**kw);
  py::object yaml_text = yaml_dump(c, spec);
  py::object spec_json = json_dumps_sorted(c, spec);
  py::object digest =
      c.g("hashlib").attr("sha256")(yaml_text.attr("encode")("utf-8")).attr("hexdigest")();

  py::dict annotations;
  annotations["ostrel"] = spec[py::str("metadata")][py::str("annotations")][py::str("ostrel")];
  annotations[kfp_key("/component_spec")] = spec_json;
  py::dict ref;
  ref["digest"] = digest;
  ref["url"] = py::str("component.yaml");
  annotations[kfp_key("/component_ref")] = json_dumps_sorted(c, ref);
  if (converted.size() > 0) {
    annotations[kfp_key("/arguments.parameters")] = c.g("_component_arguments_parameters_annotation")(converted);
  }

  py::object spec_container = spec[py::str("implementation")][py::str("container")];
  py::object args = c.g("_resolve_args_for_workflow")(spec_container[py::str("args")]);
  py::dict env_entry;
  env_entry["name"] = py::str("KUBEFLOW_RUN_ID");
  env_entry["value"] = py::str("{{workflow.uid}}");
  py::list env;
  env.append(env_entry);
  py::dict container;
  container["args"] = args;
  container["command"] = spec_container[py::str("command")];
  container["env"] = env;
  container["image"] = c.arg("docker_image");

  py::dict tmpl;
  tmpl["name"] = T;
  tmpl["container"] = container;
  py::object inputs = c.g("_component_workflow_template_inputs")(parents, converted);
  if (!inputs.is_none()) tmpl["inputs"] = inputs;
  tmpl["outputs"] = c.g("_component_workflow_template_outputs")(F);
  py::dict labels = kfp_sdk_version_dict(c);
  labels[kfp_key("/pipeline-sdk-type")] = py::str("kfp");
  labels[kfp_key("/enable_caching")] = py::str("true");
  py::dict metadata;
  metadata["annotations"] = annotations;
  metadata["labels"] = labels;
  tmpl["metadata"] = metadata;
  return std::move(tmpl);
}

// ---------------------------------------------------------------------------
// Workflow pipeline document
// ---------------------------------------------------------------------------

py::object dag_task_for_component(Call& c) {
  py::object component = c[0];
  py::list parameters = py::reinterpret_borrow<py::list>(c[1]);
  py::object k8s = c.g("_k8s_name");
  py::object F = c.g("_func_name")(component.attr("name"));
  py::object T = k8s(F);
  py::list parents = parent_func_names(c, component);
  py::list dependencies;
  for (py::handle p : parents) dependencies.append(k8s(p));
  dependencies.attr("sort")();

  py::dict task;
  task["name"] = T;
  task["template"] = T;
  if (dependencies.size() > 0) task["dependencies"] = dependencies;
  py::dict arguments;
  if (parameters.size() > 0) {
    py::list params = sorted_name_entries(c, parameters);
    for (py::handle entry : params) entry[py::str("value")] = parameter_placeholder(entry[py::str("name")]);
    arguments["parameters"] = params;
  }
  if (parents.size() > 0) {
    py::list artifacts;
    for (py::handle p : parents) {
      py::object pk = k8s(p);
      py::str artifact = cat({pk, py::str("-"), outputs_of(p)});
      py::dict entry;
      entry["name"] = artifact;
      entry["from"] = cat({py::str("{{tasks."), pk, py::str(".outputs.artifacts."), artifact, py::str("}}")});
      artifacts.append(entry);
    }
    sort_by_item_name(c, artifacts);
    arguments["artifacts"] = artifacts;
  }
  if (arguments.size() > 0) task["arguments"] = arguments;
  return std::move(task);
}

py::object build_pipeline_dag_template(Call& c) {
  py::list components = py::reinterpret_borrow<py::list>(c[1]);
  py::list parameters = py::reinterpret_borrow<py::list>(c[2]);
  py::dict tmpl;
  tmpl["name"] = c[0];
  if (parameters.size() > 0) {
    py::dict inputs;
    inputs["parameters"] = sorted_name_entries(c, parameters);
    tmpl["inputs"] = inputs;
  }
  py::object task_fn = c.g("_dag_task_for_component");
  py::list tasks;
  for (py::handle component : components) tasks.append(task_fn(component, parameters));
  sort_by_item_name(c, tasks);
  py::dict dag;
  dag["tasks"] = tasks;
  tmpl["dag"] = dag;
  return std::move(tmpl);
}

py::object pipeline_spec_annotation(Call& c) {
  py::list parameters = py::reinterpret_borrow<py::list>(c[1]);
  py::dict spec;
  spec["name"] = c[0];
  if (parameters.size() > 0) {
    py::list inputs;
    append_parameter_inputs(c, inputs, parameters);
    spec["inputs"] = inputs;
  }
  return json_dumps_sorted(c, spec);
}

py::object build_workflow_arguments(Call& c) {
  py::object render = c.g("_render_default_for_spec");
  py::list out;
  for (py::handle p : py::reinterpret_borrow<py::list>(c[0])) {
    py::dict entry;
    entry["name"] = p.attr("name");
    entry["value"] = render(p);
    out.append(entry);
  }
  return std::move(out);
}

py::object build_pipeline_yaml(Call& c) {
  py::object pipeline = c.arg("pipeline");
  py::object image = image_or_default(c, c.arg("docker_image"));
  pipeline.attr("sort_components")();

  py::object identifier = pipeline.attr("identifier");
  if (!PyUnicode_Check(identifier.ptr())) {
    throw py::type_error(std::string("Pipeline identifier must be str, got ") + Py_TYPE(identifier.ptr())->tp_name);
  }
  py::object short_id = identifier.attr("split")("-", 1)[py::int_(0)];
  py::str pipeline_func = cat({py::str("pipeline_"), short_id});
  py::object E = c.g("_k8s_name")(pipeline_func);

  py::list converted = convert_each(c, "_convert_pipeline_parameter", pipeline.attr("parameters"));
  py::list requirements =
      py::reinterpret_steal<py::list>(steal(PySequence_List(pipeline.attr("python_requirements").ptr())).release());

  py::object template_fn = c.g("_build_workflow_component_template");
  py::list templates;
  for (py::handle component : pipeline.attr("graph").attr("components")) {
    templates.append(template_fn(component, converted, requirements, image));
  }
  sort_by_item_name(c, templates);
  py::object dag = c.g("_build_pipeline_dag_template")(E, pipeline.attr("graph").attr("components"), converted);

  py::object compiled_at = c.g("datetime").attr("datetime").attr("now")().attr("isoformat")();
  py::object spec_json = c.g("_pipeline_spec_annotation")(pipeline_func, converted);
  py::object arguments = c.g("_build_workflow_arguments")(converted);
  templates.append(dag);

  py::dict annotations = kfp_sdk_version_dict(c);
  annotations[kfp_key("/pipeline_compilation_time")] = compiled_at;
  annotations[kfp_key("/pipeline_spec")] = spec_json;
  py::dict labels = kfp_sdk_version_dict(c);
  py::dict metadata;
  metadata["generateName"] = cat({E, py::str("-")});
  metadata["annotations"] = annotations;
  metadata["labels"] = labels;

  py::dict args;
  args["parameters"] = arguments;
  py::dict spec;
  spec["entrypoint"] = E;
  spec["templates"] = templates;
  spec["arguments"] = args;
  spec["serviceAccountName"] = py::str("pipeline-runner");

  py::dict doc;
  doc["apiVersion"] = py::str(kArgoApiVersion);
  doc["kind"] = py::str("Workflow");
  doc["metadata"] = metadata;
  doc["spec"] = spec;
  return yaml_dump(c, doc);
}

// ---------------------------------------------------------------------------
// Module body
// ---------------------------------------------------------------------------

constexpr const char* kParam = "OstrelParameterModel";
constexpr const char* kParams = "List[OstrelParameterModel]";
constexpr const char* kComponent = "OstrelComponentModel";

void body(Module& m) {
  m.import("ast");
  m.import("datetime");
  m.import("hashlib");
  m.import("json");
  m.import("keyword");
  m.import("operator");
  m.import("urllib.parse");
  m.from_import("typing", {"TYPE_CHECKING", "Any", "Dict", "List", "Optional"});
  m.import("pydantic");
  m.import("yaml", "PyYaml");
  m.from_import("ostrel_core._version", {"_fetchVersion"});
  m.from_import("ostrel_core.common.utils", {"b64encode", "get_pip_freeze", "get_python_version"});
  m.from_import("models.parameter", {kParam}, 2);
  // OstrelComponentModel and OstrelPipelineModel are named in annotations only.

  m.set("_KFP_SDK_VERSION_LABEL", py::str(kKfpSdkVersion));
  py::dict kfp_types;
  kfp_types["bool"] = py::str("Boolean");
  kfp_types["int"] = py::str("Integer");
  kfp_types["float"] = py::str("Float");
  kfp_types["str"] = py::str("String");
  kfp_types["dict"] = py::str("JsonObject");
  kfp_types["list"] = py::str("JsonArray");
  m.set("_PYTHON_TO_KFP_TYPE", kfp_types);
  py::dict argparse_types;
  argparse_types["bool"] = py::str("_deserialize_bool");
  argparse_types["int"] = py::str("int");
  argparse_types["float"] = py::str("float");
  argparse_types["str"] = py::str("str");
  argparse_types["dict"] = py::str("json.loads");
  argparse_types["list"] = py::str("json.loads");
  m.set("_ARGPARSE_TYPE", argparse_types);
  m.set("_BOOTSTRAP", py::str("program_path=$(mktemp)\n"
                              "printf \"%s\" \"$0\" > \"$program_path\"\n"
                              "python3 -u \"$program_path\" \"$@\"\n"));

  // Names and parameter rendering.
  m.def(Def("_func_name", func_name)
            .arg("component_name", "str")
            .returns("str")
            .doc("Function name of a component: its encoded name, usable as a Python and Kubernetes name."));
  m.def(Def("_arg_flag", arg_flag).arg("identifier", "str").returns("str").doc("Command-line flag of a name."));
  m.def(Def("_k8s_name", k8s_name).arg("identifier", "str").returns("str").doc("Kubernetes object name of a name."));
  m.def(Def("_capitalize_bool", capitalize_bool)
            .arg("value", "str")
            .returns("str")
            .doc("First character upper-cased, the rest lower-cased."));
  m.def(Def("_convert_tuple_param", convert_tuple_param)
            .arg("param", kParam)
            .returns(kParam)
            .doc("Turn a 'tuple' parameter into a 'list' one (Kubeflow Pipelines has no tuples)."));
  m.def(Def("_convert_pipeline_parameter", convert_pipeline_parameter)
            .arg("parameter", kParam)
            .returns(kParam)
            .doc("Convert a pipeline parameter; one tied to a resource becomes a 'dict' parameter wrapping it."));
  m.def(Def("_render_default_for_source", render_default_for_source)
            .arg("param", kParam)
            .returns("str")
            .doc("Default value of a parameter as Python source."));
  m.def(Def("_render_default_for_spec", render_default_for_spec)
            .arg("param", kParam)
            .returns("Optional[str]")
            .doc("Default value of a parameter as written into the exported documents."));

  // Container program.
  m.def(Def("_build_python_source", build_python_source)
            .arg("func_name", "str")
            .arg("parents", "List[str]")
            .arg("inputs", "List[str]")
            .arg("outputs", "List[str]")
            .arg("imports", "List[str]")
            .arg("cell_code", "str")
            .arg("parameters", kParams)
            .returns("str")
            .doc("Python program run by a component's container."));

  // Standalone component definition.
  m.def(Def("build_component_spec_dict", build_component_spec_dict)
            .arg("component", kComponent)
            .arg("parameters", kParams)
            .arg("requirements", "List[str]")
            .arg("docker_image", "str")
            .returns("Dict[str, Any]")
            .doc("Kubeflow Pipelines component definition of a component, as a dict."));
  m.def(Def("build_component_yaml", build_component_yaml)
            .arg("component", kComponent)
            .arg("parameters", "Optional[List[OstrelParameterModel]]", py::none())
            .arg("requirements", "Optional[List[str]]", py::none())
            .arg("docker_image", "Optional[str]", py::none())
            .returns("str")
            .doc("Kubeflow Pipelines component definition of a component, as YAML. Requirements and image "
                 "default to those of the running environment."));
  m.def(Def("_pip_install_wrapper", pip_install_wrapper)
            .arg("requirements", "List[str]")
            .returns("str")
            .doc("Shell prefix that installs the requirements, then runs the rest of the command."));
  m.def(Def("_build_container_args", build_container_args)
            .arg("func_name", "str")
            .arg("parents", "List[str]")
            .arg("parameters", kParams)
            .returns("List[Any]")
            .doc("Container arguments with Kubeflow Pipelines placeholders."));
  m.def(Def("_build_inputs_spec", build_inputs_spec)
            .arg("parents", "List[str]")
            .arg("parameters", kParams)
            .returns("List[Dict[str, Any]]")
            .doc("Inputs of the component definition."));
  m.def(Def("_build_outputs_spec", build_outputs_spec)
            .arg("func_name", "str")
            .returns("List[Dict[str, Any]]")
            .doc("Outputs of the component definition."));
  m.def(Def("_build_ostrel_annotation", build_ostrel_annotation)
            .arg("component", kComponent)
            .returns("str")
            .doc("The 'ostrel' annotation: package version and encoded component identity."));

  // Workflow component templates.
  m.def(Def("_build_workflow_component_template", build_workflow_component_template)
            .arg("component", kComponent)
            .arg("parameters", kParams)
            .arg("requirements", "List[str]")
            .arg("docker_image", "str")
            .returns("Dict[str, Any]")
            .doc("Argo container template of a component."));
  m.def(Def("_resolve_args_for_workflow", resolve_args_for_workflow)
            .arg("spec_args", "List[Any]")
            .returns("List[str]")
            .doc("Container arguments of a component definition, resolved for a workflow."));
  m.def(Def("_resolve_arg_for_workflow", resolve_arg_for_workflow)
            .arg("arg", "Any")
            .returns("List[str]")
            .doc("One container argument of a component definition, resolved for a workflow."));
  m.def(Def("_component_workflow_template_inputs", component_workflow_template_inputs)
            .arg("parent_func_names", "List[str]")
            .arg("parameters", kParams)
            .returns("Optional[Dict[str, Any]]")
            .doc("Inputs of a component template, or None when it has none."));
  m.def(Def("_component_workflow_template_outputs", component_workflow_template_outputs)
            .arg("func_name", "str")
            .returns("Dict[str, Any]")
            .doc("Outputs of a component template."));
  m.def(Def("_component_arguments_parameters_annotation", component_arguments_parameters_annotation)
            .arg("parameters", kParams)
            .returns("str")
            .doc("Parameter placeholders of a component template, as JSON."));

  // Workflow pipeline document.
  m.def(Def("build_pipeline_yaml", build_pipeline_yaml)
            .arg("pipeline", "OstrelPipelineModel")
            .arg("docker_image", "Optional[str]", py::none())
            .returns("str")
            .doc("Argo Workflow of a pipeline, as YAML. The image defaults to the running Python's."));
  m.def(Def("_build_pipeline_dag_template", build_pipeline_dag_template)
            .arg("pipeline_template_name", "str")
            .arg("components", "List[OstrelComponentModel]")
            .arg("parameters", kParams)
            .returns("Dict[str, Any]")
            .doc("Entrypoint template whose DAG runs every component after its parents."));
  m.def(Def("_dag_task_for_component", dag_task_for_component)
            .arg("component", kComponent)
            .arg("parameters", kParams)
            .returns("Dict[str, Any]")
            .doc("DAG task of a component."));
  m.def(Def("_pipeline_spec_annotation", pipeline_spec_annotation)
            .arg("pipeline_func_name", "str")
            .arg("parameters", kParams)
            .returns("str")
            .doc("Pipeline definition annotation, as JSON."));
  m.def(Def("_build_workflow_arguments", build_workflow_arguments)
            .arg("parameters", kParams)
            .returns("List[Dict[str, Any]]")
            .doc("Workflow arguments: every parameter with its default."));
}

}  // namespace

OSTREL_MODULE(druvok, body)
