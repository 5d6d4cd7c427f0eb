// Kubeflow Pipelines export: a component as a standalone Kubeflow Pipelines (SDK
// v1 format) component definition, and a pipeline as an Argo Workflow, both
// written as YAML without the Kubeflow Pipelines SDK. Each container runs a
// generated Python program that loads its parents' artifacts, runs the cell and
// writes its own artifact.
//
// Every function reaches the others through the module globals at call time.
#include "ostrel/support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "druvok_go_print.hpp"

namespace {

using namespace ostrel;

constexpr const char* kKfpSdkVersion = "1.8.22";
// Annotation and label prefix of Kubeflow Pipelines, API group of Argo Workflows.
constexpr const char* kKfpPrefix = "pipelines.kubeflow.org";
constexpr const char* kArgoApiVersion = "argoproj.io/v1alpha1";
constexpr const char* kPipInstall =
    "PIP_DISABLE_PIP_VERSION_CHECK=1 python3 -m pip install --quiet --no-warn-script-location";
// Kubernetes object names are DNS-1123 labels of at most 63 characters. A
// workflow's name is its generateName followed by 5 characters.
constexpr size_t kMaxK8sName = 63;
constexpr size_t kMaxGenerateName = kMaxK8sName - 5;
// Hexadecimal digits of the hash that keeps changed names apart.
constexpr size_t kHashDigits = 8;
// Limits of the platform a workflow runs on. Linux takes a command-line
// argument (the container program is one) of at most 128 KiB, its final NUL
// included; Kubernetes takes at most 256 KiB of annotations (keys and values)
// on an object; Argo takes at most 200 templates (one per component and the
// DAG's) and 200 tasks in a DAG. A step's pod takes its template's annotations,
// and Argo adds its own to them (the node's name and id, the step's outputs):
// a template's annotations leave 4 KiB of the pod's 256 KiB for those.
constexpr size_t kMaxArgumentBytes = 128 * 1024 - 1;
constexpr size_t kK8sAnnotationBytes = 256 * 1024;
constexpr size_t kPodAnnotationReserve = 4 * 1024;
constexpr size_t kMaxAnnotationBytes = kK8sAnnotationBytes - kPodAnnotationReserve;
constexpr size_t kMaxTemplates = 200;
// A workflow is one Kubernetes object: the API server takes a request of at
// most 3 MiB and etcd stores an object of at most 1.5 MiB (their defaults).
// A running workflow adds its status (a node per task) to the same object, so
// the export leaves a third of etcd's limit for it.
constexpr size_t kMaxWorkflowBytes = 1024 * 1024;
// A standalone component's name: Kubeflow Pipelines' compiler makes its
// template and task names from it, which Argo takes up to 128 characters; at
// most 63, they stay Kubernetes names even with the compiler's "-2" suffixes.
constexpr size_t kMaxComponentName = kMaxK8sName;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

py::str join(const char* separator, py::handle items) {
  return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str(separator).ptr(), items.ptr())).release());
}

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
  return join("", pieces);
}

std::string repr_of(py::handle obj) { return std::string(py::repr(obj)); }

// A new list of the items of `items` taken now: a strong snapshot that can
// be handed to code that wants a list.
py::list list_of(py::handle items) { return py::reinterpret_steal<py::list>(steal(PySequence_List(items.ptr())).release()); }

py::str kfp_key(const char* suffix) { return py::str(std::string(kKfpPrefix) + suffix); }

// {kfp_sdk_version: the SDK version}: first entry of the labels and of the
// pipeline's annotations.
py::dict kfp_sdk_version_dict(Call& c) {
  py::dict d;
  d[kfp_key("/kfp_sdk_version")] = c.g("_KFP_SDK_VERSION_LABEL");
  return d;
}

// "{{inputs.parameters.<name>}}": a parameter placeholder of Argo.
py::str parameter_placeholder(py::handle name) { return cat({py::str("{{inputs.parameters."), name, py::str("}}")}); }

// Path of an artifact in a container: "<dir><name>/data".
py::str artifact_path(const char* dir, py::handle name) { return cat({py::str(dir), name, py::str("/data")}); }

// The artifact a component writes, and its children read, is named after the
// component's Kubernetes name.
py::str artifact_of(py::handle k8s_name) { return cat({k8s_name, py::str("-outputs")}); }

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

py::object yaml_dump(Call& c, py::handle obj) {
  return c.g("PyYaml").attr("dump")(obj, py::arg("Dumper") = c.g("_YamlDumper"), py::arg("sort_keys") = false);
}

// A text as a YAML scalar that every reader reads back as that text. PyYAML
// writes a text plain whenever its own (YAML 1.1) rules read it back as text;
// other readers have other rules: Go's (Argo, kubectl) read n, y, on and 1e3,
// 0o17, 1_000 as booleans and numbers, YAML 1.2 readers 0o17 as a number. A
// text that any of them could read as a boolean, a number, a date or null
// (such texts begin with a sign, a digit or a ".", or are one of a few words)
// is written quoted.
py::object represent_str(Call& c) {
  py::object dumper = c[0];
  py::object data = c[1];
  if (PyUnicode_Check(data.ptr()) && !c.g("_YAML_RETYPED").attr("match")(data).is_none()) {
    return dumper.attr("represent_scalar")("tag:yaml.org,2002:str", data, py::arg("style") = "'");
  }
  return dumper.attr("represent_str")(data);
}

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
// A default of None is left out, as Kubeflow Pipelines does.
void append_parameter_inputs(Call& c, py::list& inputs, py::handle parameters) {
  py::object kfp_types = c.g("_PYTHON_TO_KFP_TYPE");
  py::object render = c.g("_render_default_for_spec");
  for (py::handle p : snapshot(parameters)) {
    py::dict entry;
    entry["name"] = p.attr("name");
    entry["type"] = kfp_types.attr("get")(p.attr("type"), "String");
    py::object value = render(p);
    if (!value.is_none()) entry["default"] = value;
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
py::str require_identifier(Call& c, const char* what, py::handle name) {
  py::str text = text_of(name);
  bool ok = PyUnicode_IsIdentifier(text.ptr()) == 1 && !truth(c.g("keyword").attr("iskeyword")(text));
  if (!ok) {
    throw py::value_error(std::string(what) + " " + repr_of(text) + " is not a valid Python identifier.");
  }
  return text;
}

// A parameter name is a Python parameter of the program and an Argo parameter
// name: an ASCII letter, then ASCII letters, digits and "_".
void require_parameter_name(Call& c, py::handle name) {
  bool ok = PyUnicode_Check(name.ptr()) && truth(c.g("re").attr("fullmatch")("[A-Za-z][A-Za-z0-9_]*", name)) &&
            !truth(c.g("keyword").attr("iskeyword")(name));
  if (!ok) {
    throw py::value_error("Parameter name " + repr_of(name) +
                          " cannot be exported: a parameter name starts with an ASCII letter and holds only ASCII "
                          "letters, digits and '_', and is not a Python keyword.");
  }
}

// ast.literal_eval of a text, or a null object when the text is not a literal
// (or builds something that cannot exist, such as a dict with a list as key).
py::object literal_eval_or_null(Call& c, py::handle text) {
  try {
    return c.g("ast").attr("literal_eval")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_RecursionError) && !e.matches(PyExc_MemoryError)) {
      throw;
    }
    return py::object();
  }
}

// ---------------------------------------------------------------------------
// Kubernetes names
// ---------------------------------------------------------------------------

// First hexadecimal digits of the SHA-256 of a text's UTF-8 form.
std::string short_hash(Call& c, py::handle text) {
  py::object digest = c.g("hashlib").attr("sha256")(text.attr("encode")("utf-8")).attr("hexdigest")();
  return std::string(py::str(digest)).substr(0, kHashDigits);
}

// Lower-case ASCII letters and digits of a text, with accents dropped ("é"
// gives "e") and every run of other characters as one "-"; no "-" at either end.
std::string slug(Call& c, py::handle text) {
  py::object decomposed = c.g("unicodedata").attr("normalize")("NFKD", text);
  py::object combining = c.g("unicodedata").attr("combining");
  PyObject* s = decomposed.ptr();
  Py_ssize_t n = PyUnicode_GetLength(s);
  if (n < 0) throw_error();
  std::string out;
  bool gap = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_ReadChar(s, i);
    if (ch == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw_error();
    bool digit = ch >= '0' && ch <= '9';
    bool lower = ch >= 'a' && ch <= 'z';
    bool upper = ch >= 'A' && ch <= 'Z';
    if (digit || lower || upper) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(static_cast<char>(upper ? ch - 'A' + 'a' : ch));
    } else if (ch < 128 || !truth(combining(steal(PyUnicode_FromOrdinal(static_cast<int>(ch)))))) {
      gap = true;
    }
  }
  return out;
}

// The first `max_len` characters of a slug, without a "-" at the end.
std::string cut_slug(const std::string& slug_text, size_t max_len) {
  std::string head = slug_text.substr(0, max_len);
  while (!head.empty() && head.back() == '-') head.pop_back();
  return head;
}

// `base` cut to leave room for "-" and `hash` within `max_len` characters, then
// the hash.
std::string with_hash(const std::string& base, const std::string& hash, size_t max_len) {
  std::string head = cut_slug(base, max_len - hash.size() - 1);
  return head.empty() ? hash : head + "-" + hash;
}

// The Kubernetes name of a component in a workflow where another component
// bears the same name: its identifier tells them apart.
py::str unique_component_k8s_name(Call& c, py::handle name, py::handle identifier) {
  std::string base = slug(c, cat({py::str("component-"), name}));
  return py::str(with_hash(base, short_hash(c, cat({name, py::str("\n"), identifier})), kMaxK8sName));
}

py::str component_k8s_name(Call& c, py::handle name) { return c.g("_k8s_name")(cat({py::str("component-"), name})); }

// The Kubernetes names of components that must stay apart (in a workflow, or
// as the parents of one component), from their names and the texts of their
// identifiers. Each has its own name, unless another one has it too: those
// take their identifier's hash (the first `fixed` entries excepted). A hashed
// name that meets a name in use (a component may be named "x-581869a0") is
// hashed again, with a counter, until it meets none.
std::vector<py::str> distinct_k8s_names(Call& c, const std::vector<py::object>& names,
                                        const std::vector<py::str>& id_texts, size_t fixed) {
  std::vector<py::str> out;
  std::map<std::string, int> uses;
  for (const py::object& name : names) {
    out.push_back(component_k8s_name(c, name));
    ++uses[std::string(out.back())];
  }
  std::vector<bool> hashed(out.size(), false);
  std::map<std::string, bool> taken;
  for (size_t i = 0; i < out.size(); ++i) {
    hashed[i] = i >= fixed && uses[std::string(out[i])] > 1;
    if (!hashed[i]) taken[std::string(out[i])] = true;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (!hashed[i]) continue;
    py::str candidate = unique_component_k8s_name(c, names[i], id_texts[i]);
    for (int round = 1; taken.count(std::string(candidate)) > 0; ++round) {
      py::str salted = cat({id_texts[i], py::str("\n"), py::str(std::to_string(round))});
      candidate = unique_component_k8s_name(c, names[i], salted);
    }
    taken[std::string(candidate)] = true;
    out[i] = candidate;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Names and parameter rendering
// ---------------------------------------------------------------------------

py::object func_name(Call& c) {
  py::str encoded = require_text(c.g("b64encode")(c[0]));
  // Percent-encoding with "_" in place of "%": letters, digits and "_" stay,
  // every other byte of the UTF-8 form becomes "_" and two upper-case hex
  // digits. Unlike urllib's default safe set, "/", "-", "." and "~" are encoded
  // too, so the result is always a Python identifier.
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

// A DNS-1123 label of at most 63 characters: the text itself when it is one,
// else its slug, cut to length, followed by a short hash of the exact text. So
// texts that differ only in letter case or in the characters the slug drops
// still get different names.
py::object k8s_name(Call& c) {
  py::object text = c[0];
  std::string s = slug(c, text);
  if (!s.empty() && s.size() <= kMaxK8sName && text_equals(text, s.c_str())) return py::str(s);
  return py::str(with_hash(s, short_hash(c, text), kMaxK8sName));
}

py::object capitalize_bool(Call& c) {
  py::object value = c[0];
  Py_ssize_t n = PyUnicode_GetLength(value.ptr());
  if (n < 0) throw_error();
  if (n == 0) return value;
  py::object head = steal(PyUnicode_Substring(value.ptr(), 0, 1)).attr("upper")();
  py::object tail = steal(PyUnicode_Substring(value.ptr(), 1, n)).attr("lower")();
  return cat({head, tail});
}

[[noreturn]] void invalid_value(py::handle param, const std::string& what) {
  throw py::value_error("Default value of parameter " + repr_of(param.attr("name")) + " is not " + what + ": " +
                        repr_of(param.attr("value")));
}

// A dict, list or tuple value reaches a step as JSON (a tuple as a list), so
// it may hold only what JSON gives back unchanged: None, booleans, integers,
// finite floats and texts, in lists, tuples and dicts with text keys (JSON
// turns any other key into text). The script holds the same values.
void require_json_data(py::handle param, const std::string& type, py::handle value) {
  // `value` is the export's own parse of the parameter: nothing else changes it.
  std::vector<py::handle> pending{value};
  while (!pending.empty()) {
    PyObject* item = pending.back().ptr();
    pending.pop_back();
    if (PyDict_Check(item)) {
      for (auto kv : py::reinterpret_borrow<py::dict>(item)) {
        if (!PyUnicode_Check(kv.first.ptr())) invalid_value(param, "JSON data (its dict keys must all be text)");
        pending.push_back(kv.second);
      }
    } else if (PyList_Check(item) || PyTuple_Check(item)) {
      for (py::handle element : py::reinterpret_borrow<py::object>(item)) pending.push_back(element);
    } else if (PyFloat_Check(item)) {
      if (!std::isfinite(PyFloat_AS_DOUBLE(item))) {
        throw py::value_error("Default value of parameter " + repr_of(param.attr("name")) +
                              " cannot be exported: it holds an infinite float, which a " + type +
                              " value cannot carry (it reaches a step as JSON); only a float parameter can be "
                              "infinite: " + repr_of(param.attr("value")));
      }
    } else if (item != Py_None && !PyLong_Check(item) && !PyUnicode_Check(item)) {
      invalid_value(param, "JSON data");
    }
  }
}

// The value of a typed parameter: its literal text parsed by the one rule that
// every export follows. A "bool" value is read with its first letter
// upper-cased ("true" is True), an int is accepted for a "float" (2 gives 2.0),
// a "str" value may be None, and a value must be a literal of its type. A
// "float" may be infinite (1e999); a dict, list or tuple may hold only what
// JSON, the form in which such a value reaches a step, gives back unchanged.
// Returns a null object for a parameter without one of the types.
py::object parse_typed(Call& c, py::handle param, std::string& type) {
  py::object type_text = param.attr("type");
  static const char* const kTyped[] = {"bool", "int", "float", "str", "dict", "list", "tuple"};
  type.clear();
  for (const char* k : kTyped) {
    if (text_equals(type_text, k)) type = k;
  }
  if (type.empty()) return py::object();
  py::object value = param.attr("value");
  py::object text = type == "bool" ? c.g("_capitalize_bool")(value) : value;
  std::string what = (type == "int" ? "an " : "a ") + type + " literal";
  py::object parsed = literal_eval_or_null(c, text);
  if (!parsed) invalid_value(param, what);
  PyObject* p = parsed.ptr();
  bool is_int = PyLong_Check(p) && !PyBool_Check(p);
  bool ok = false;
  if (type == "bool") {
    ok = PyBool_Check(p);
  } else if (type == "int") {
    ok = is_int;
  } else if (type == "float") {
    ok = PyFloat_Check(p) || is_int;
    if (ok && is_int) {
      PyObject* f = PyNumber_Float(p);
      if (f == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error();
        PyErr_Clear();
        invalid_value(param, what);
      }
      parsed = steal(f);
    }
  } else if (type == "str") {
    ok = PyUnicode_Check(p) || parsed.is_none();
  } else if (type == "dict") {
    ok = PyDict_Check(p);
  } else if (type == "list") {
    ok = PyList_Check(p);
  } else if (type == "tuple") {
    ok = PyTuple_Check(p);
  }
  if (!ok) invalid_value(param, what);
  if (type == "dict" || type == "list" || type == "tuple") require_json_data(param, type, parsed);
  return parsed;
}

// The Python source of a parsed value: its representation, and for an
// infinite float (whose representation "inf" is no literal) 1e999 or -1e999.
py::str source_literal(py::handle parsed) {
  if (PyFloat_Check(parsed.ptr())) {
    double value = PyFloat_AS_DOUBLE(parsed.ptr());
    if (value == Py_HUGE_VAL) return py::str("1e999");
    if (value == -Py_HUGE_VAL) return py::str("-1e999");
  }
  return py::repr(parsed);
}

py::object convert_tuple_param(Call& c) {
  py::object param = c[0];
  if (!text_equals(param.attr("type"), "tuple")) return param;
  std::string type;
  py::object as_list = steal(PySequence_List(parse_typed(c, param, type).ptr()));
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

// The default written into the generated function's signature (and into the
// pipeline's Python script): the parsed value's standard representation, so
// the program never holds anything but that literal.
py::object render_default_for_source(Call& c) {
  py::object param = c[0];
  std::string type;
  py::object parsed = parse_typed(c, param, type);
  if (!parsed) return param.attr("value");
  return source_literal(parsed);
}

// Whether Go prints a character beyond U+FFFF (strconv.IsPrint).
bool go_prints_beyond_bmp(Py_UCS4 ch) {
  const druvok::CodeRange* begin = std::begin(druvok::kGoPrintableBeyondBmp);
  const druvok::CodeRange* end = std::end(druvok::kGoPrintableBeyondBmp);
  const druvok::CodeRange* after =
      std::upper_bound(begin, end, ch, [](Py_UCS4 value, const druvok::CodeRange& range) { return value < range.first; });
  return after != begin && ch <= (after - 1)->last;
}

// Argo puts a parameter's value into a step's template by writing it into the
// template's JSON text with Go's strconv.Quote, less the quotes. For most
// characters that is JSON: the character itself, JSON's own escapes for ",
// \, \b, \t, \n, \f and \r, and \uXXXX for the others up to U+FFFF that Go
// does not print. For the rest it writes \a, \v, \xNN (the other control
// characters, DEL) or \UXXXXXXXX (beyond U+FFFF), which no JSON reader takes:
// the step then fails to start. Returns that escape, or an empty text.
std::string go_escape_outside_json(Py_UCS4 ch) {
  if (ch == 0x07) return "\\a";
  if (ch == 0x0B) return "\\v";
  char escape[16] = {0};
  bool json_escape = ch == '\b' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
  if ((ch < 0x20 && !json_escape) || ch == 0x7F) {
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(ch));
  } else if (ch > 0xFFFF && !go_prints_beyond_bmp(ch)) {
    std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(ch));
  }
  return escape;
}

// Refuses a text value that Argo cannot hand to a step as it is, naming the
// parameter and the character.
void require_passable_by_argo(py::handle param, py::handle text) {
  Py_ssize_t n = PyUnicode_GetLength(text.ptr());
  if (n < 0) throw_error();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_ReadChar(text.ptr(), i);
    if (ch == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw_error();
    std::string why;
    if (ch >= 0xD800 && ch <= 0xDFFF) {
      why = "which is half of a UTF-16 pair and no character: Go's YAML reader, which Argo and kubectl use, "
            "refuses the whole document";
    } else {
      std::string escape = go_escape_outside_json(ch);
      if (escape.empty()) continue;
      why = "which Argo cannot hand to a step: it writes the value into the step's template as JSON text, this "
            "character as " + escape + ", which is not JSON, and the step fails to start";
      if (ch > 0xFFFF) why += " (Go writes so a character beyond U+FFFF that its Unicode tables do not list as "
                              "printable; those of Go 1.16 to 1.20 are Unicode 13.0)";
    }
    char code[16] = {0};
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(ch));
    py::object one = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    throw py::value_error("Parameter " + repr_of(param.attr("name")) + " cannot be exported: its value holds the "
                          "character " + repr_of(one) + " (" + code + "), " + why + ". Tabs, line breaks and "
                          "printable text pass; write the value without it.");
  }
}

// The default written into the exported documents, which a container's
// argument parser turns back into the same value as the source default. A
// text reaches the step through Argo's substitution, which not every
// character survives.
py::object render_default_for_spec(Call& c) {
  py::object param = c[0];
  std::string type;
  py::object parsed = parse_typed(c, param, type);
  if (!parsed) return param.attr("value");
  if (type == "str") {
    if (!parsed.is_none()) require_passable_by_argo(param, parsed);
    return parsed;
  }
  // JSON text, as a container's argument parser reads it back. Keys keep
  // their order: a dict parameter is the same dict in the component, the
  // workflow and the script, down to `next(iter(d))`.
  if (type == "dict" || type == "list" || type == "tuple") return c.g("json").attr("dumps")(parsed);
  return py::repr(parsed);
}

// ---------------------------------------------------------------------------
// Container program
// ---------------------------------------------------------------------------

// The name texts of a caller's list, each a plain identifier, read once.
std::vector<py::str> identifiers(Call& c, const char* what, py::handle names) {
  std::vector<py::str> out;
  for (py::handle name : snapshot(names)) out.push_back(require_identifier(c, what, name));
  return out;
}

// A parameter of a container program, read once from its record.
struct ProgramParameter {
  py::object name;       // the parameter's name, an Argo and argparse-safe text
  py::object converter;  // source text of the argument parser's converter
  py::str source;        // the default as a Python literal
  bool is_bool;
  bool is_json;
};

// The parameters of a program, checked as every export checks them: names
// that Argo and Python take, each once, of a type the program can read, with
// a default that is a literal of its type.
std::vector<ProgramParameter> program_parameters(Call& c, py::handle parameters) {
  py::object argparse_types = c.g("_ARGPARSE_TYPE");
  py::object render = c.g("_render_default_for_source");
  std::vector<ProgramParameter> out;
  py::set seen;
  for (py::handle param : snapshot(parameters)) {
    py::object name = param.attr("name");
    py::object type = param.attr("type");
    require_parameter_name(c, name);
    if (seen.contains(name)) {
      throw py::value_error("Parameter " + repr_of(name) + " is given more than once.");
    }
    seen.add(name);
    PyObject* conv = PyObject_GetItem(argparse_types.ptr(), type.ptr());
    if (conv == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
      PyErr_Clear();
      throw py::value_error("Parameter " + repr_of(name) + " has a type that cannot be exported: " + repr_of(type));
    }
    py::object converter = steal(conv);
    py::str source = require_text(render(param));
    out.push_back({name, converter, source, text_equals(type, "bool"),
                   text_equals(type, "dict") || text_equals(type, "list")});
  }
  return out;
}

// Text of a Python list literal of texts.
py::str list_literal(const std::vector<py::str>& items) {
  py::list l;
  for (const py::str& item : items) l.append(item);
  return py::repr(l);
}

// The text of a literal in the program: `source` (Python source of a literal)
// with every "{{" written "\x7b{", the same text to Python. Argo substitutes
// every "{{...}}" of a template, the container's command included, and has no
// escape for it: so a component's name, its cell and its imports reach the
// step unchanged.
py::str without_double_braces(py::str source) {
  py::str pair("{{");
  py::str escaped("\\x7b{");
  while (contains(source, pair)) source = source.attr("replace")(pair, escaped);
  return source;
}

py::str literal(py::handle value) { return without_double_braces(py::repr(value)); }

// The program runs the cell as the notebook runs it: as a module's code, in a
// module of its own that is `__main__` while the cell runs and while its
// outputs are pickled (the notebook's namespace is IPython's `__main__`), so
// that pickle, multiprocessing, typing and dataclasses find the cell's names
// there and never the program's. `global`, `from m import *`, form feeds and
// a top-level `await` behave as in the notebook, and the cell's lines are in
// linecache, as IPython keeps them, for tracebacks and `inspect.getsource`.
// The cell's text is a string literal of the program, so it reaches Python
// unchanged.
py::object build_python_source(Call& c) {
  py::str F = py::reinterpret_borrow<py::str>(c.arg("func_name"));
  py::str cell_code = py::reinterpret_borrow<py::str>(c.arg("cell_code"));
  py::object component_name = c.arg("component_name");

  // Every name below reaches the program as code or as a literal: refuse
  // anything that is not an identifier before building any text.
  require_identifier(c, "Component function name", F);
  std::vector<py::str> parents = identifiers(c, "Parent function name", c.arg("parents"));
  std::vector<py::str> inputs = identifiers(c, "Input name", c.arg("inputs"));
  std::vector<py::str> outputs = identifiers(c, "Output name", c.arg("outputs"));
  std::vector<py::str> imports;
  for (py::handle s : snapshot(c.arg("imports"))) imports.push_back(text_of(s));
  std::vector<ProgramParameter> parameters = program_parameters(c, c.arg("parameters"));
  bool has_bool = false;
  bool has_json = false;
  for (const ProgramParameter& p : parameters) {
    has_bool = has_bool || p.is_bool;
    has_json = has_json || p.is_json;
  }
  py::object shown_name = component_name.is_none() ? py::object(F) : py::object(text_of(component_name));

  py::object arg_flag_fn = c.g("_arg_flag");
  py::list lines;
  auto add = [&](std::initializer_list<py::handle> parts) { lines.append(cat(parts)); };
  auto add_text = [&](const char* text) { lines.append(py::str(text)); };
  auto path_arg = [](py::handle func) { return cat({py::str("_"), func, py::str("_outputs_path")}); };

  add_text("import argparse");
  add_text("import ast");
  add_text("import builtins");
  add_text("import functools");
  add_text("import inspect");
  add_text("import io");
  if (has_json) add_text("import json");
  add_text("import linecache");
  add_text("import os");
  add_text("import sys");
  add_text("import types");
  add_text("");
  add_text("import cloudpickle");
  add_text("");
  add_text("");
  add_text("def _make_parent_dirs_and_return_path(file_path: str):");
  add_text("    os.makedirs(os.path.dirname(file_path), exist_ok=True)");
  add_text("    return file_path");
  add_text("");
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
    add_text("");
  }
  add_text("def _display(*objs, **kwargs):");
  add_text("    # IPython's display() where IPython is not installed: the text form of each object.");
  add_text("    for obj in objs:");
  add_text("        print(repr(obj))");
  add_text("");
  add_text("");
  add_text("def _lru_cached(function, maxsize, typed):");
  add_text("    return functools.lru_cache(maxsize=maxsize, typed=typed)(function)");
  add_text("");
  add_text("");
  add_text("class _Pickler(cloudpickle.CloudPickler):");
  add_text("    # A cell's function in functools.lru_cache goes by value (its cache empty):");
  add_text("    # by reference, a child's step would look for it in its own __main__.");
  add_text("    def reducer_override(self, obj):");
  add_text("        if type(obj) is _LRU_CACHE_WRAPPER and getattr(obj, \"__module__\", None) == \"__main__\":");
  add_text("            settings = obj.cache_parameters()");
  add_text("            return _lru_cached, (obj.__wrapped__, settings[\"maxsize\"], settings[\"typed\"])");
  add_text("        return super().reducer_override(obj)");
  add_text("");
  add_text("");
  add_text("def _dumps(obj):");
  add_text("    buffer = io.BytesIO()");
  add_text("    _Pickler(buffer).dump(obj)");
  add_text("    return buffer.getvalue()");
  add_text("");
  add_text("");
  add_text("_LRU_CACHE_WRAPPER = type(functools.lru_cache()(len))");
  add_text("_converters = {");
  for (const ProgramParameter& p : parameters) {
    add({py::str("    "), py::repr(p.name), py::str(": "), p.converter, py::str(",")});
  }
  add_text("}");
  // Every value is given as "--name=value": a value that begins with "-"
  // ("-v", "--", -1e-05) is then never read as an option. The parser has no
  // -h/--help of its own: a parameter may be named "help".
  add({py::str("_parser = argparse.ArgumentParser(prog="), literal(display_name(F)),
       py::str(", description='', allow_abbrev=False, add_help=False, argument_default=argparse.SUPPRESS)")});
  for (const py::str& p : parents) {
    add({py::str("_parser.add_argument(\""), arg_flag_fn(p), py::str("-outputs\", dest=\""), path_arg(p),
         py::str("\", type=str, required=True)")});
  }
  add_text("for _name, _type in _converters.items():");
  add_text("    _parser.add_argument(\"--\" + _name, dest=_name, type=_type, required=False)");
  add({py::str("_parser.add_argument(\""), arg_flag_fn(F), py::str("-outputs\", dest=\""), path_arg(F),
       py::str("\", type=_make_parent_dirs_and_return_path, required=True)")});
  // argparse before Python 3.13 reads the value "--" as no value at all: the
  // program converts such a value itself.
  add_text("_argv, _dashes = [], []");
  add_text("for _arg in sys.argv[1:]:");
  add_text("    _flag, _equals, _value = _arg.partition(\"=\")");
  add_text("    if _equals and _value == \"--\" and _flag[2:] in _converters and _flag.startswith(\"--\"):");
  add_text("        _dashes.append(_flag[2:])");
  add_text("    else:");
  add_text("        _argv.append(_arg)");
  add_text("_args = vars(_parser.parse_args(_argv))");
  add_text("_args.update((_name, _converters[_name](\"--\")) for _name in _dashes)");
  add_text("");
  add_text("# The cell's module, __main__ while the cell runs and its outputs are");
  add_text("# pickled, as the notebook's namespace is. It holds what the notebook gives");
  add_text("# the cell: the parameters (their defaults, or the values given), the");
  add_text("# parents' modules, the names the cell reads from its parents.");
  add_text("_module = types.ModuleType(\"__main__\")");
  add_text("_namespace = _module.__dict__");
  add_text("_namespace[\"__builtins__\"] = builtins");
  add_text("if not hasattr(builtins, \"display\"):");
  add_text("    _namespace[\"display\"] = _display");
  add_text("_parameters = {");
  for (const ProgramParameter& p : parameters) {
    add({py::str("    "), py::repr(p.name), py::str(": "), without_double_braces(p.source), py::str(",")});
  }
  add_text("}");
  add_text("_namespace.update(_parameters)");
  add_text("_namespace.update((_name, _args[_name]) for _name in _parameters if _name in _args)");
  add_text("_program = sys.modules[\"__main__\"]");
  add_text("sys.modules[\"__main__\"] = _module");
  add_text("try:");
  if (!imports.empty()) {
    py::list statements;
    for (const py::str& s : imports) statements.append(s);
    add({py::str("    exec(compile("), literal(join("\n", statements)),
         py::str(", \"<imports>\", \"exec\", dont_inherit=True), _namespace)")});
  }
  add_text("    _inputs = {}");
  for (const py::str& p : parents) {
    add({py::str("    with open(_args[\""), path_arg(p), py::str("\"], mode=\"rb\") as _reader:")});
    add_text("        _inputs.update(cloudpickle.load(_reader))");
  }
  add({py::str("    for _name in "), list_literal(inputs), py::str(":")});
  add_text("        if _name in _inputs:");
  add_text("            _namespace[_name] = _inputs[_name]");
  add_text("");
  add_text("    # The cell, as the notebook ran it.");
  add({py::str("    _source = "), literal(cell_code)});
  add({py::str("    _filename = "), literal(cat({py::str("<cell "), py::repr(shown_name), py::str(">")}))});
  add_text("    _lines = io.StringIO(_source, newline=None).readlines()");
  add_text("    linecache.cache[_filename] = (len(_source), None, _lines, _filename)");
  add_text("    _cell = compile(_source, _filename, \"exec\", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT, dont_inherit=True)");
  add_text("    if _cell.co_flags & inspect.CO_COROUTINE:");
  add_text("        import asyncio");
  add_text("");
  add_text("        asyncio.run(eval(_cell, _namespace))");
  add_text("    else:");
  add_text("        exec(_cell, _namespace)");
  add_text("");
  add_text("    # Its outputs. Objects that cannot be pickled are dropped with a warning,");
  add_text("    # as a pool run in the notebook drops them.");
  // A name a parent could not pass on (it was dropped there) is missing here,
  // as in the notebook.
  add({py::str("    _outputs = {_name: _namespace[_name] for _name in "), list_literal(outputs),
       py::str(" if _name in _namespace}")});
  add_text("    try:");
  add_text("        _data = _dumps(_outputs)");
  add_text("    except Exception:");
  add_text("        _dropped = []");
  add_text("        for _name in list(_outputs):");
  add_text("            try:");
  add_text("                _dumps(_outputs[_name])");
  add_text("            except Exception:");
  add_text("                _dropped.append(_name)");
  add_text("                del _outputs[_name]");
  add({py::str("        print("), literal(py::str(kDroppedObjectsHead)), py::str(" + str(_dropped) + "),
       literal(cat({py::str(" in component \""), shown_name, py::str("\""), py::str(kDroppedObjectsTail)})),
       py::str(", file=sys.stderr)")});
  add_text("        _data = _dumps(_outputs)");
  add_text("finally:");
  add_text("    sys.modules[\"__main__\"] = _program");
  add({py::str("with open(_args[\""), path_arg(F), py::str("\"], mode=\"wb\") as _writer:")});
  add_text("    _writer.write(_data)");
  add_text("");
  return join("\n", lines);
}

// ---------------------------------------------------------------------------
// Standalone component definition
// ---------------------------------------------------------------------------

py::object pip_install_wrapper(Call& c) {
  py::list words;
  for (py::handle r : snapshot(c[0])) {
    py::str text = text_of(r);
    words.append(cat({py::str("'"), text.attr("replace")("'", "'\\''"), py::str("'")}));
  }
  py::str joined = join(" ", words);
  py::str cmd(kPipInstall);
  return cat({py::str("("), cmd, py::str(" "), joined, py::str(" || "), cmd, py::str(" "), joined,
              py::str(" --user) && \"$0\" \"$@\"")});
}

// The requirements a container installs: the given ones, and cloudpickle, which
// every program uses for its artifacts, at the version this environment has,
// unless a requirement names it already.
py::list with_cloudpickle(Call& c, py::handle requirements) {
  py::list out = py::reinterpret_steal<py::list>(steal(PySequence_List(requirements.ptr())).release());
  py::object re = c.g("re");
  for (py::handle r : snapshot(out)) {
    py::object match = re.attr("match")("\\s*([A-Za-z0-9][A-Za-z0-9._-]*)", text_of(r));
    if (match.is_none()) continue;
    py::object name = re.attr("sub")("[-_.]+", "-", match.attr("group")(1)).attr("lower")();
    if (text_equals(name, "cloudpickle")) return out;
  }
  py::object metadata = c.g("importlib").attr("metadata");
  try {
    out.append(cat({py::str("cloudpickle=="), metadata.attr("version")("cloudpickle")}));
  } catch (py::error_already_set& e) {
    if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
    out.append(py::str("cloudpickle"));
  }
  return out;
}

// One parent of a component, as its program and its artifacts name it.
struct ParentLink {
  py::object id;        // the parent's identifier (None when the entry has none)
  py::object name;      // the parent's name
  py::object func;      // Python name, from the component function name
  py::object k8s_name;  // Kubernetes name; the input artifact is named after it
};

// The distinct parents of a component, in order: a parent listed twice counts
// once. Parents that share a name with another parent or with the component
// (cells all called "train") get their identifier's hash added to their
// names, so that they stay apart.
std::vector<ParentLink> parent_links(Call& c, py::handle component) {
  py::object fn = c.g("_func_name");
  py::object own_name = component.attr("name");
  std::vector<ParentLink> links;
  py::set seen;
  for (py::handle parent : snapshot(component.attr("parents"))) {
    py::object name = parent[py::str("name")];
    py::object id = parent.attr("get")("id");
    py::object key = id.is_none() ? name : id;
    if (seen.contains(key)) continue;
    seen.add(key);
    links.push_back({id, name, fn(name), py::object()});
  }
  std::map<std::string, int> funcs{{std::string(py::str(fn(own_name))), 1}};
  for (const ParentLink& link : links) ++funcs[std::string(py::str(link.func))];
  std::vector<py::object> names{own_name};
  std::vector<py::str> id_texts{py::str("")};
  for (ParentLink& link : links) {
    py::str id_text = text_of(link.id);
    if (funcs[std::string(py::str(link.func))] > 1) {
      link.func = cat({link.func, py::str("_"), py::str(short_hash(c, id_text))});
    }
    names.push_back(link.name);
    id_texts.push_back(id_text);
  }
  // The component keeps its own name; its parents' names stay apart from it
  // and from each other.
  std::vector<py::str> k8s_names = distinct_k8s_names(c, names, id_texts, 1);
  for (size_t i = 0; i < links.size(); ++i) links[i].k8s_name = k8s_names[i + 1];
  return links;
}

// [[Python name, input artifact name]] of the parents, as the private builders take them.
py::list parent_pairs(const std::vector<ParentLink>& links) {
  py::list pairs;
  for (const ParentLink& link : links) {
    py::list pair;
    pair.append(link.func);
    pair.append(artifact_of(link.k8s_name));
    pairs.append(pair);
  }
  return pairs;
}

// Only a component whose last run succeeded has its inputs, imports and outputs
// recorded: the program of any other could not bind the names its cell reads.
void require_successful_run(py::handle component) {
  py::object status = component.attr("execution_status");
  py::object text = status;
  if (!PyUnicode_Check(status.ptr()) && py::hasattr(status, "name")) text = status.attr("name");
  if (PyUnicode_Check(text.ptr()) && text_equals(text.attr("upper")(), "SUCCESSFUL")) return;
  throw py::value_error("Component " + repr_of(component.attr("name")) +
                        " cannot be exported: its last run did not succeed (status " + repr_of(text) +
                        "), so the names it reads from its parents and the names it produces are not known. Run it "
                        "successfully, then export it.");
}

py::object build_container_args(Call& c) {
  py::object arg_flag_fn = c.g("_arg_flag");
  py::list args;
  for (py::handle pair : snapshot(c.arg("parents"))) {
    args.append(cat({arg_flag_fn(pair[py::int_(0)]), py::str("-outputs")}));
    py::dict path;
    path["inputPath"] = pair[py::int_(1)];
    args.append(path);
  }
  for (py::handle param : snapshot(c.arg("parameters"))) {
    py::object name = param.attr("name");
    py::dict cond;
    cond["isPresent"] = name;
    py::dict value;
    value["inputValue"] = name;
    // One argument "--name=value": argparse never takes a value that begins
    // with "-" for an option then.
    py::list parts;
    parts.append(cat({py::str("--"), name, py::str("=")}));
    parts.append(value);
    py::dict joined;
    joined["concat"] = parts;
    py::list then;
    then.append(joined);
    py::dict branch;
    branch["cond"] = cond;
    branch["then"] = then;
    py::dict item;
    item["if"] = branch;
    args.append(item);
  }
  args.append(cat({arg_flag_fn(c.arg("func_name")), py::str("-outputs")}));
  py::dict out;
  out["outputPath"] = c.arg("output_name");
  args.append(out);
  return std::move(args);
}

py::object build_inputs_spec(Call& c) {
  py::list inputs;
  for (py::handle pair : snapshot(c[0])) {
    py::dict entry;
    entry["name"] = pair[py::int_(1)];
    entry["type"] = py::str("pkl");
    inputs.append(entry);
  }
  append_parameter_inputs(c, inputs, c[1]);
  return std::move(inputs);
}

py::object build_outputs_spec(Call& c) {
  py::dict entry;
  entry["name"] = c[0];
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

py::list convert_each(Call& c, const char* converter, py::handle parameters) {
  py::object fn = c.g(converter);
  py::list out;
  for (py::handle p : snapshot(parameters)) out.append(fn(p));
  return out;
}

// Refuses a component whose cell runs only in IPython. Its code, as the
// notebook ran it, is IPython's transformation of the cell into Python:
// magics (%time), shell escapes (!cmd) and help queries (x?) become calls of
// get_ipython(), which a step has no kernel to answer. Returns that code.
py::str exported_cell_code(Call& c, py::handle component) {
  py::object name = component.attr("name");
  py::object code = c.g("format_code")(component.attr("code"));
  py::str text = require_text(code);
  py::object tree;
  try {
    tree = c.g("ast").attr("parse")(text);
  } catch (py::error_already_set& e) {
    // Code that does not parse fails on the cluster as in the notebook.
    if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
    return text;
  }
  py::object name_type = c.g("ast").attr("Name");
  for (py::handle node : c.g("ast").attr("walk")(tree)) {
    if (py::isinstance(node, name_type) && text_equals(node.attr("id"), "get_ipython")) {
      throw py::value_error("Component " + repr_of(name) +
                            " cannot be exported: its code uses IPython-only syntax (a magic such as %time, a shell "
                            "escape such as !ls, a help query) or get_ipython(), which only an IPython kernel runs; "
                            "a pipeline step runs plain Python.");
    }
  }
  return text;
}

// A standalone component's name: the display name of its function, or where
// that is long (function names grow with the cell's name), the display name
// cut, with a hash of the whole one.
py::str component_spec_name(Call& c, py::handle func) {
  py::str shown = display_name(func);
  Py_ssize_t n = PyUnicode_GetLength(shown.ptr());
  if (n < 0) throw_error();
  if (static_cast<size_t>(n) <= kMaxComponentName) return shown;
  std::string hash = short_hash(c, shown);
  py::object head = steal(PyUnicode_Substring(shown.ptr(), 0, static_cast<Py_ssize_t>(kMaxComponentName - hash.size() - 1)));
  return cat({head.attr("rstrip")(), py::str(" "), py::str(hash)});
}

// The UTF-8 size of a text, in bytes.
size_t utf8_size(py::handle text) {
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(text.ptr(), &size) == nullptr) throw_error();
  return static_cast<size_t>(size);
}

// The models the exports take: anything else is refused by name at the call.
void require_component(py::handle component) {
  require_fields(component, "component", "OstrelComponentModel", {"identifier", "name", "code", "execution_status"});
}

void require_pipeline(py::handle pipeline) {
  require_fields(pipeline, "pipeline", "OstrelPipelineModel",
                 {"identifier", "parameters", "python_requirements", "graph", "sort_components"});
}

// Parameters are OstrelParameterModel records (a dict of one is not read).
// `what` names the list in the message.
void require_parameters(py::handle parameters, const std::string& what) {
  if (parameters.is_none()) return;
  py::tuple items = snapshot(parameters);
  for (size_t i = 0; i < items.size(); ++i) {
    py::handle item = items[i];
    for (const char* field : {"name", "type", "value", "metadata"}) {
      if (has_attr_string(item.ptr(), field)) continue;
      throw py::type_error(what + " must be OstrelParameterModel records, got " + Py_TYPE(item.ptr())->tp_name +
                           " at index " + std::to_string(i));
    }
  }
}

py::object build_component_spec_dict(Call& c) {
  py::object component = c.arg("component");
  require_component(component);
  require_parameters(c.arg("parameters"), "Argument 'parameters'");
  require_successful_run(component);
  py::object component_name = component.attr("name");
  py::str cell_code = exported_cell_code(c, component);
  py::object F = c.g("_func_name")(component_name);
  std::vector<ParentLink> links = parent_links(c, component);
  py::list parents = parent_pairs(links);
  py::list parent_funcs;
  for (const ParentLink& link : links) parent_funcs.append(link.func);
  py::str own_output = artifact_of(component_k8s_name(c, component.attr("name")));
  py::list converted = convert_each(c, "_convert_tuple_param", c.arg("parameters"));

  py::dict kw;
  kw["func_name"] = F;
  kw["parents"] = parent_funcs;
  kw["inputs"] = component.attr("inputs");
  kw["outputs"] = component.attr("outputs");
  kw["imports"] = component.attr("imports");
  kw["cell_code"] = cell_code;
  kw["parameters"] = converted;
  kw["component_name"] = text_of(component_name);
  py::object program = c.g("_build_python_source")(**kw);
  size_t program_size = utf8_size(program);
  if (program_size > kMaxArgumentBytes) {
    throw py::value_error("Component " + repr_of(component_name) + " cannot be exported: its container program is " +
                          std::to_string(program_size) + " bytes, over Linux's limit of " +
                          std::to_string(kMaxArgumentBytes) +
                          " bytes for one command-line argument (128 KiB). Move code out of the cell (into a "
                          "module among the requirements, say).");
  }

  py::list command;
  command.append(py::str("sh"));
  command.append(py::str("-c"));
  command.append(c.g("_pip_install_wrapper")(with_cloudpickle(c, c.arg("requirements"))));
  command.append(py::str("sh"));
  command.append(py::str("-ec"));
  command.append(c.g("_BOOTSTRAP"));
  command.append(program);

  py::dict spec;
  spec["name"] = component_spec_name(c, F);
  py::dict annotations;
  annotations["ostrel"] = c.g("_build_ostrel_annotation")(component);
  py::dict metadata;
  metadata["annotations"] = annotations;
  spec["metadata"] = metadata;
  py::list inputs = c.g("_build_inputs_spec")(parents, converted);
  if (inputs.size() > 0) spec["inputs"] = inputs;
  spec["outputs"] = c.g("_build_outputs_spec")(own_output);
  py::dict container;
  container["image"] = c.arg("docker_image");
  container["command"] = command;
  container["args"] = c.g("_build_container_args")(F, own_output, parents, converted);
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

// The names that code binds and the names it reads at the level of its
// module: those its module-level statements read, and those its functions and
// classes read as globals. Under `from __future__ import annotations` no
// annotation is read. False when that cannot be told: the code does not
// compile, or `from m import *` binds names unknown here.
bool module_level_names(Call& c, py::handle code, py::set& read, py::set& bound) {
  py::object table;
  try {
    py::object ast = c.g("ast");
    py::object tree = ast.attr("parse")(code);
    py::object import_from = ast.attr("ImportFrom");
    bool future_annotations = false;
    for (py::handle node : ast.attr("walk")(tree)) {
      if (!py::isinstance(node, import_from)) continue;
      for (py::handle alias : node.attr("names")) {
        if (text_equals(alias.attr("name"), "*")) return false;
        future_annotations = future_annotations || (text_equals(node.attr("module"), "__future__") &&
                                                    text_equals(alias.attr("name"), "annotations"));
      }
    }
    py::object text = py::reinterpret_borrow<py::object>(code);
    if (future_annotations) {
      // The code without its annotations (symbol tables count their names as
      // read before Python 3.10).
      py::tuple functions = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
      for (py::handle node : ast.attr("walk")(tree)) {
        if (py::isinstance(node, ast.attr("arg"))) {
          node.attr("annotation") = py::none();
        } else if (py::isinstance(node, functions)) {
          node.attr("returns") = py::none();
        } else if (py::isinstance(node, ast.attr("AnnAssign"))) {
          node.attr("annotation") = ast.attr("Constant")(py::none());
        }
      }
      text = ast.attr("unparse")(tree);
    }
    table = c.g("symtable").attr("symtable")(text, "<cell>", "exec");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError) &&
        !e.matches(PyExc_MemoryError)) {
      throw;
    }
    return false;
  }
  std::vector<py::object> pending{table};
  while (!pending.empty()) {
    py::object scope = pending.back();
    pending.pop_back();
    bool top = scope.is(table);
    for (py::handle symbol : scope.attr("get_symbols")()) {
      py::object name = symbol.attr("get_name")();
      bool binds = truth(symbol.attr("is_assigned")()) || truth(symbol.attr("is_imported")());
      if (top) {
        if (binds) bound.add(name);
      } else if (truth(symbol.attr("is_global")())) {
        if (binds && truth(symbol.attr("is_declared_global")())) bound.add(name);
      } else {
        continue;
      }
      if (truth(symbol.attr("is_referenced")())) read.add(name);
    }
    for (py::handle child : scope.attr("get_children")()) pending.push_back(py::reinterpret_borrow<py::object>(child));
  }
  return true;
}

// The names a component's cell reads that nothing binds in its step: not the
// cell, its parents (its model's inputs), its imports, the builtins or its
// module. Such names are pipeline parameters, which a component's model does
// not record. Sorted; empty where that cannot be told.
py::list names_no_step_binds(Call& c, py::handle component, py::handle code) {
  py::set read, bound, imports_read;
  py::list names;
  py::list import_lines;
  for (py::handle line : snapshot(component.attr("imports"))) import_lines.append(text_of(line));
  if (!module_level_names(c, code, read, bound) ||
      !module_level_names(c, join("\n", import_lines), imports_read, bound)) {
    return names;
  }
  // The names of its parents and its outputs, the module's own names, and
  // display(), which a step gives where IPython is not installed.
  for (const char* field : {"inputs", "outputs"}) {
    for (py::handle name : snapshot(component.attr(field))) bound.add(name);
  }
  for (const char* own : {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__", "display"}) {
    bound.add(py::str(own));
  }
  py::object builtins = py::module_::import("builtins").attr("__dict__");
  for (py::handle name : read) {
    if (!bound.contains(name) && !contains(builtins, name)) names.append(name);
  }
  names.attr("sort")();
  return names;
}

py::object build_component_yaml(Call& c) {
  require_component(c.arg("component"));
  require_parameters(c.arg("parameters"), "Argument 'parameters'");
  py::object parameters = c.arg("parameters");
  py::object requirements = c.arg("requirements");
  py::object image = image_or_default(c, c.arg("docker_image"));
  if (parameters.is_none()) {
    // Without parameters, a cell that reads pipeline parameters would fail in
    // its step with NameError: refused, naming what it reads.
    py::object component = c.arg("component");
    require_successful_run(component);
    py::list missing = names_no_step_binds(c, component, exported_cell_code(c, component));
    if (missing.size() > 0) {
      py::list shown;
      for (py::handle name : missing) shown.append(py::repr(name));
      throw py::value_error("Component " + repr_of(component.attr("name")) +
                            " cannot be exported without its parameters: its cell reads " +
                            std::string(join(", ", shown)) +
                            ", which neither the cell nor its parents nor its imports bind (pipeline parameters, "
                            "which a component's model does not record), so its step would fail with NameError. "
                            "Give the parameters it reads: build_component_yaml(component, parameters=[...]); an "
                            "empty list exports it as it is.");
    }
    parameters = py::list();
  }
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
      for (py::handle item : snapshot(then)) {
        py::object part = resolve(item);
        out.attr("extend")(part);
      }
      return std::move(out);
    }
    if (d.contains("concat")) {
      // The parts' texts joined into one argument.
      py::object resolve = c.g("_resolve_arg_for_workflow");
      py::list pieces;
      for (py::handle item : snapshot(d["concat"])) pieces.attr("extend")(resolve(item));
      out.append(join("", pieces));
      return std::move(out);
    }
  }
  throw py::value_error("Unsupported component spec arg: " + repr_of(arg));
}

py::object resolve_args_for_workflow(Call& c) {
  py::object resolve = c.g("_resolve_arg_for_workflow");
  py::list out;
  for (py::handle arg : snapshot(c[0])) out.attr("extend")(resolve(arg));
  return std::move(out);
}

py::object component_workflow_template_inputs(Call& c) {
  py::tuple artifact_names = snapshot(c[0]);
  py::tuple parameters = snapshot(c[1]);
  py::dict inputs;
  if (parameters.size() > 0) inputs["parameters"] = sorted_name_entries(c, parameters);
  if (artifact_names.size() > 0) {
    py::list artifacts;
    for (py::handle name : artifact_names) {
      py::dict entry;
      entry["name"] = name;
      entry["path"] = artifact_path("/tmp/inputs/", name);
      artifacts.append(entry);
    }
    inputs["artifacts"] = artifacts;
  }
  if (inputs.size() == 0) return py::none();
  return std::move(inputs);
}

py::object component_workflow_template_outputs(Call& c) {
  py::dict entry;
  entry["name"] = artifact_of(c.arg("template_name"));
  entry["path"] = artifact_path("/tmp/outputs/", c.arg("output_name"));
  py::list artifacts;
  artifacts.append(entry);
  py::dict outputs;
  outputs["artifacts"] = artifacts;
  return std::move(outputs);
}

py::object component_arguments_parameters_annotation(Call& c) {
  py::dict placeholders;
  for (py::handle p : snapshot(c[0])) {
    py::object name = p.attr("name");
    placeholders[name] = parameter_placeholder(name);
  }
  return json_dumps_sorted(c, placeholders);
}

py::object build_workflow_component_template(Call& c) {
  py::object component = c.arg("component");
  py::list converted = convert_each(c, "_convert_tuple_param", c.arg("parameters"));
  py::object own_k8s_name = component_k8s_name(c, component.attr("name"));
  py::object T = c.arg("template_name").is_none() ? own_k8s_name : c.arg("template_name");

  py::dict kw;
  kw["component"] = component;
  kw["parameters"] = converted;
  kw["requirements"] = c.arg("requirements");
  kw["docker_image"] = c.arg("docker_image");
  py::object spec = c.g("build_component_spec_dict")(**kw);
  py::object yaml_text = yaml_dump(c, spec);
  py::object spec_json = json_dumps_sorted(c, spec);
  py::object digest = c.g("hashlib").attr("sha256")(yaml_text.attr("encode")("utf-8")).attr("hexdigest")();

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
  // The pod of the step carries these annotations: the cell is in them twice
  // (in its own record and in the program of the component definition).
  size_t annotation_size = 0;
  for (const auto& kv : snapshot_items(annotations)) annotation_size += utf8_size(kv.first) + utf8_size(kv.second);
  if (annotation_size > kMaxAnnotationBytes) {
    throw py::value_error("Component " + repr_of(component.attr("name")) +
                          " cannot be exported: its template's annotations (which hold its code three times) are " +
                          std::to_string(annotation_size) + " bytes, over the limit of " +
                          std::to_string(kMaxAnnotationBytes) + " bytes: Kubernetes' limit of " +
                          std::to_string(kK8sAnnotationBytes) + " bytes (256 KiB) for the step's pod, less " +
                          std::to_string(kPodAnnotationReserve) +
                          " bytes for the annotations Argo adds to the pod. Move code out of the cell (into a module "
                          "among the requirements, say).");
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
  py::list parent_artifacts;
  for (const ParentLink& link : parent_links(c, component)) parent_artifacts.append(artifact_of(link.k8s_name));
  py::object inputs = c.g("_component_workflow_template_inputs")(parent_artifacts, converted);
  if (!inputs.is_none()) tmpl["inputs"] = inputs;
  tmpl["outputs"] = c.g("_component_workflow_template_outputs")(T, artifact_of(own_k8s_name));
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

// {identifier: template and task name} of a pipeline's components. Every name
// is unique in the workflow: components that share a name are told apart by
// their identifiers. Refuses components that share an identifier and parents
// that are not components of the pipeline.
py::object component_template_names(Call& c) {
  py::tuple components = snapshot(c[0]);
  std::vector<py::object> ids;
  std::vector<py::object> names;
  py::dict by_id;
  for (py::handle component : components) {
    py::object id = component.attr("identifier");
    py::object name = component.attr("name");
    if (by_id.contains(id)) {
      throw py::value_error("Components " + repr_of(by_id[id]) + " and " + repr_of(name) +
                            " have the same identifier " + repr_of(id) + ".");
    }
    by_id[id] = name;
    ids.push_back(id);
    names.push_back(name);
  }
  for (size_t i = 0; i < components.size(); ++i) {
    for (py::handle parent : snapshot(components[i].attr("parents"))) {
      py::object parent_id = parent.attr("get")("id");
      if (parent_id.is_none() || !by_id.contains(parent_id)) {
        throw py::value_error("Parent " + repr_of(parent.attr("get")("name")) + " (identifier " +
                              repr_of(parent_id) + ") of component " + repr_of(names[i]) +
                              " is not a component of the pipeline.");
      }
    }
  }
  std::vector<py::str> id_texts;
  for (const py::object& id : ids) id_texts.push_back(text_of(id));
  std::vector<py::str> k8s_names = distinct_k8s_names(c, names, id_texts, 0);
  py::dict out;
  for (size_t i = 0; i < ids.size(); ++i) out[ids[i]] = k8s_names[i];
  return std::move(out);
}

py::object dag_task_for_component(Call& c) {
  py::object component = c.arg("component");
  py::tuple parameters = snapshot(c.arg("parameters"));
  py::object names = c.arg("template_names");
  py::object T = component_k8s_name(c, component.attr("name"));
  if (!names.is_none()) T = names[component.attr("identifier")];
  std::vector<ParentLink> links = parent_links(c, component);
  // The template of each parent: its name in the workflow, or, for a task
  // built on its own, the name the component knows it by.
  std::vector<py::object> parent_templates;
  for (const ParentLink& link : links) {
    parent_templates.push_back(names.is_none() ? link.k8s_name : py::object(names[link.id]));
  }
  py::list dependencies;
  for (const py::object& t : parent_templates) dependencies.append(t);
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
  if (!links.empty()) {
    py::list artifacts;
    for (size_t i = 0; i < links.size(); ++i) {
      py::dict entry;
      entry["name"] = artifact_of(links[i].k8s_name);
      entry["from"] = cat({py::str("{{tasks."), parent_templates[i], py::str(".outputs.artifacts."),
                           artifact_of(parent_templates[i]), py::str("}}")});
      artifacts.append(entry);
    }
    sort_by_item_name(c, artifacts);
    arguments["artifacts"] = artifacts;
  }
  if (arguments.size() > 0) task["arguments"] = arguments;
  return std::move(task);
}

py::object build_pipeline_dag_template(Call& c) {
  py::list components = list_of(c[1]);
  py::list parameters = list_of(c[2]);
  py::dict tmpl;
  tmpl["name"] = c[0];
  if (parameters.size() > 0) {
    py::dict inputs;
    inputs["parameters"] = sorted_name_entries(c, parameters);
    tmpl["inputs"] = inputs;
  }
  py::object names = c.g("_component_template_names")(components);
  py::object task_fn = c.g("_dag_task_for_component");
  py::list tasks;
  for (py::handle component : components) tasks.append(task_fn(component, parameters, names));
  sort_by_item_name(c, tasks);
  py::dict dag;
  dag["tasks"] = tasks;
  tmpl["dag"] = dag;
  return std::move(tmpl);
}

py::object pipeline_spec_annotation(Call& c) {
  py::tuple parameters = snapshot(c[1]);
  py::dict spec;
  spec["name"] = c[0];
  if (parameters.size() > 0) {
    py::list inputs;
    append_parameter_inputs(c, inputs, parameters);
    spec["inputs"] = inputs;
  }
  return json_dumps_sorted(c, spec);
}

// Every parameter with its default; one whose default is None has no value, as
// Kubeflow Pipelines writes it (the value is then given when the run starts).
py::object build_workflow_arguments(Call& c) {
  py::object render = c.g("_render_default_for_spec");
  py::list out;
  for (py::handle p : snapshot(c[0])) {
    py::dict entry;
    entry["name"] = p.attr("name");
    py::object value = render(p);
    if (!value.is_none()) entry["value"] = value;
    out.append(entry);
  }
  return std::move(out);
}

// The size of an object as the API server stores it: compact JSON, written
// as Go writes it (UTF-8, with "<", ">" and "&" as 6-character escapes, and
// U+2028 and U+2029 too).
size_t stored_json_size(Call& c, py::handle doc) {
  py::str text = c.g("json").attr("dumps")(doc, py::arg("ensure_ascii") = false,
                                           py::arg("separators") = py::make_tuple(",", ":"));
  size_t size = py::len(text.attr("encode")("utf-8", "surrogatepass"));
  for (const char* ch : {"<", ">", "&"}) size += 5 * text.attr("count")(ch).cast<size_t>();
  for (const char* ch : {"\u2028", "\u2029"}) size += 3 * text.attr("count")(py::str(ch)).cast<size_t>();
  return size;
}

py::object stored_json_size_of(Call& c) { return py::int_(stored_json_size(c, c[0])); }

// Refuses a workflow over the size a cluster stores, naming its largest component.
void require_storable(Call& c, py::handle identifier, py::handle doc, py::handle components, py::handle names,
                      py::handle templates) {
  size_t size = stored_json_size(c, doc);
  if (size <= kMaxWorkflowBytes) return;
  py::dict template_sizes;
  for (py::handle tmpl : snapshot(templates)) template_sizes[tmpl[py::str("name")]] = py::int_(stored_json_size(c, tmpl));
  std::string largest;
  size_t largest_size = 0;
  for (py::handle component : snapshot(components)) {
    size_t template_size = template_sizes[names[component.attr("identifier")]].cast<size_t>();
    if (template_size > largest_size) {
      largest_size = template_size;
      largest = repr_of(component.attr("name"));
    }
  }
  throw py::value_error("Pipeline " + repr_of(identifier) + " cannot be exported: its workflow is " +
                        std::to_string(size) + " bytes as the Kubernetes API server stores it (JSON), over the limit "
                        "of " + std::to_string(kMaxWorkflowBytes) + " bytes (1 MiB): etcd stores at most 1.5 MiB "
                        "in an object, and a running workflow adds its status to it. Its largest component is " +
                        largest + " (" + std::to_string(largest_size) + " bytes). Export fewer components, or move "
                        "code out of the cells (into a module among the requirements, say).");
}

py::object build_pipeline_yaml(Call& c) {
  py::object pipeline = c.arg("pipeline");
  require_pipeline(pipeline);
  require_parameters(pipeline.attr("parameters"), "The pipeline's parameters");
  py::object image = image_or_default(c, c.arg("docker_image"));
  pipeline.attr("sort_components")();

  py::object identifier = pipeline.attr("identifier");
  if (!PyUnicode_Check(identifier.ptr())) {
    throw py::type_error(std::string("Pipeline identifier must be str, got ") + Py_TYPE(identifier.ptr())->tp_name);
  }
  py::object short_id = identifier.attr("split")("-", 1)[py::int_(0)];
  py::str pipeline_func = cat({py::str("pipeline_"), short_id});
  // The entrypoint and generateName, as Kubeflow Pipelines makes them: the
  // slug of the pipeline function name, short enough for a workflow name.
  py::str E(cut_slug(slug(c, pipeline_func), kMaxGenerateName - 1));

  py::object components = pipeline.attr("graph").attr("components");
  if (!PyList_Check(components.ptr())) {
    throw py::type_error(std::string("Pipeline components must be list, got ") + Py_TYPE(components.ptr())->tp_name);
  }
  components = list_of(components);
  size_t count = static_cast<size_t>(PyList_GET_SIZE(components.ptr()));
  if (count == 0) {
    throw py::value_error("Pipeline " + repr_of(identifier) +
                          " has no components: an Argo Workflow needs at least one task.");
  }
  if (count + 1 > kMaxTemplates) {
    throw py::value_error("Pipeline " + repr_of(identifier) + " cannot be exported: it has " + std::to_string(count) +
                          " components, and Argo takes at most " + std::to_string(kMaxTemplates) +
                          " templates in a workflow (one per component and one for the DAG), so at most " +
                          std::to_string(kMaxTemplates - 1) + " components.");
  }
  py::object names = c.g("_component_template_names")(components);
  py::list converted = convert_each(c, "_convert_pipeline_parameter", pipeline.attr("parameters"));
  py::list requirements = list_of(pipeline.attr("python_requirements"));

  py::object template_fn = c.g("_build_workflow_component_template");
  py::list templates;
  for (py::handle component : snapshot(components)) {
    templates.append(template_fn(component, converted, requirements, image, names[component.attr("identifier")]));
  }
  sort_by_item_name(c, templates);
  py::object dag = c.g("_build_pipeline_dag_template")(E, components, converted);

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
  require_storable(c, identifier, doc, components, names, templates);
  return yaml_dump(c, doc);
}

// A cell's code for the script, where all cells share one module. A `global`
// statement in the module's scope (a no-op in a cell of its own) would be a
// SyntaxError after an earlier cell bound the name, and a `from __future__`
// import must begin the file: both become `pass`, and the future features go
// to `futures` (each once), which the script imports at its top.
py::str script_cell_code(Call& c, py::str code, py::list& futures) {
  py::object ast = c.g("ast");
  py::object tree;
  try {
    tree = ast.attr("parse")(code);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
    return code;
  }
  py::object global_type = ast.attr("Global");
  py::object import_from_type = ast.attr("ImportFrom");
  py::tuple scopes = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ast.attr("ClassDef"));
  std::vector<py::object> found;
  // Future imports: statements of the module's body (nowhere else do they compile).
  for (py::handle node : tree.attr("body")) {
    if (!py::isinstance(node, import_from_type) || !text_equals(node.attr("module"), "__future__")) continue;
    found.push_back(py::reinterpret_borrow<py::object>(node));
    for (py::handle alias : node.attr("names")) {
      py::object as_name = alias.attr("asname");
      py::object feature = as_name.is_none() ? alias.attr("name") : cat({alias.attr("name"), py::str(" as "), as_name});
      if (!contains(futures, feature)) futures.append(feature);
    }
  }
  // Module-scope `global` statements, found outside function and class bodies.
  std::vector<py::object> pending{tree};
  while (!pending.empty()) {
    py::object node = pending.back();
    pending.pop_back();
    if (py::isinstance(node, global_type)) {
      found.push_back(node);
      continue;
    }
    if (py::isinstance(node, scopes)) continue;
    for (py::handle child : ast.attr("iter_child_nodes")(node)) pending.push_back(py::reinterpret_borrow<py::object>(child));
  }
  if (found.empty()) return code;
  // Rows are 1-based, columns UTF-8 byte offsets: replace from the last one up.
  py::list rows = c.g("io").attr("StringIO")(code).attr("readlines")();
  std::sort(found.begin(), found.end(), [](const py::object& a, const py::object& b) {
    long ra = a.attr("lineno").cast<long>(), rb = b.attr("lineno").cast<long>();
    return ra != rb ? ra > rb : a.attr("col_offset").cast<long>() > b.attr("col_offset").cast<long>();
  });
  for (const py::object& node : found) {
    long first = node.attr("lineno").cast<long>();
    long last = node.attr("end_lineno").cast<long>();
    long start = node.attr("col_offset").cast<long>();
    long end = node.attr("end_col_offset").cast<long>();
    if (first < 1 || last > static_cast<long>(rows.size()) || last < first) continue;
    py::bytes head_line = rows[static_cast<size_t>(first - 1)].attr("encode")("utf-8");
    py::bytes tail_line = rows[static_cast<size_t>(last - 1)].attr("encode")("utf-8");
    py::object head = head_line[py::slice(0, start, 1)].attr("decode")("utf-8");
    py::object tail = tail_line[py::slice(end, PY_SSIZE_T_MAX, 1)].attr("decode")("utf-8");
    rows[static_cast<size_t>(first - 1)] = cat({head, py::str("pass"), tail});
    for (long row = last; row > first; --row) rows.attr("pop")(row - 1);
  }
  return join("", rows);
}

// The names a component's module statements bind that its parents also give
// it as values, each with the parent whose value it takes. A run binds its
// parents' module statements first and their values after them (a step too),
// so the value wins, whichever of the two cells ran last: in the notebook,
// `import json as codec` in one parent and `codec = 'plain text'` in another
// give the child the text. The value is the last parent's that produced the
// name, as the runs and the steps take it. Every name returned is one the
// statements bind, so an identifier.
py::list values_over_modules(Call& c, py::handle component, py::dict& by_id) {
  py::list statements;
  for (py::handle s : snapshot(component.attr("imports"))) statements.append(text_of(s));
  py::set read, bound;
  py::list out;
  if (!module_level_names(c, join("\n", statements), read, bound)) return out;
  py::tuple parents = snapshot(component.attr("parents"));
  for (py::handle name : snapshot(component.attr("inputs"))) {
    if (!bound.contains(name)) continue;
    py::object giver = py::none();
    for (py::handle parent : parents) {
      py::object id = parent.attr("get")("id");
      if (by_id.contains(id) && contains(by_id[id].attr("outputs"), name)) giver = id;
    }
    if (!giver.is_none()) out.append(py::make_tuple(name, giver));
  }
  return out;
}

// The future features and the components of a pipeline's Python script, the
// components in run order, each with the code it runs: refused as the workflow
// export refuses them, with the same messages. The script runs every cell at
// the top level of one module, where a top-level `await` cannot run: such a
// cell is refused too. Each component comes with the (name, parent identifier)
// pairs of the values it takes over its module statements, and the names of
// its own values that a later component takes so: the script keeps those
// after its cell and binds them again after that component's statements.
py::object script_components(Call& c) {
  py::object pipeline = c.arg("pipeline");
  require_pipeline(pipeline);
  require_parameters(pipeline.attr("parameters"), "The pipeline's parameters");
  pipeline.attr("sort_components")();
  py::tuple components = snapshot(pipeline.attr("graph").attr("components"));
  c.g("_component_template_names")(list_of(components));
  py::dict by_id;
  py::dict kept;  // identifier: the names of its values that a later component takes
  for (py::handle component : components) {
    by_id[component.attr("identifier")] = component;
    kept[component.attr("identifier")] = py::list();
  }
  program_parameters(c, convert_each(c, "_convert_pipeline_parameter", pipeline.attr("parameters")));
  py::object compile = py::module_::import("builtins").attr("compile");
  long top_level_await = c.g("ast").attr("PyCF_ALLOW_TOP_LEVEL_AWAIT").cast<long>();
  long coroutine = py::module_::import("inspect").attr("CO_COROUTINE").cast<long>();
  py::list futures;
  py::list out;
  for (py::handle component : components) {
    require_successful_run(component);
    py::str code = exported_cell_code(c, component);
    try {
      py::object compiled = compile(code, "<cell>", "exec", py::arg("flags") = top_level_await,
                                    py::arg("dont_inherit") = true);
      if ((compiled.attr("co_flags").cast<long>() & coroutine) != 0) {
        throw py::value_error("Component " + repr_of(component.attr("name")) +
                              " cannot be exported as a Python script: its code uses a top-level await, which a "
                              "script's module cannot run (the workflow export runs it).");
      }
    } catch (py::error_already_set& e) {
      // Code that does not compile fails in the script as in the notebook.
      if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
    }
    py::list takes = values_over_modules(c, component, by_id);
    for (py::handle pair : takes) {
      // A parent comes before its children: its list is in `out` already.
      py::list names = kept[pair[py::int_(1)]];
      if (!contains(names, pair[py::int_(0)])) names.append(pair[py::int_(0)]);
    }
    out.append(py::make_tuple(component, script_cell_code(c, code, futures), takes,
                              kept[component.attr("identifier")]));
  }
  return py::make_tuple(futures, out);
}

// ---------------------------------------------------------------------------
// Module body
// ---------------------------------------------------------------------------

constexpr const char* kParam = "OstrelParameterModel";
constexpr const char* kParams = "List[OstrelParameterModel]";
constexpr const char* kComponent = "OstrelComponentModel";
// [Python name, input artifact name] of each parent.
constexpr const char* kParentPairs = "List[List[str]]";

void body(Module& m) {
  m.import("ast");
  m.import("datetime");
  m.import("hashlib");
  m.import("importlib.metadata");
  m.import("io");
  m.import("json");
  m.import("keyword");
  m.import("operator");
  m.import("re");
  m.import("symtable");
  m.import("unicodedata");
  m.import("urllib.parse");
  m.from_import("typing", {"TYPE_CHECKING", "Any", "Dict", "List", "Optional", "Tuple"});
  m.import("pydantic");
  m.import("yaml", "PyYaml");
  m.from_import("ostrel_core._version", {"_fetchVersion"});
  m.from_import("ostrel_core.common.utils", {"b64encode", "format_code", "get_pip_freeze", "get_python_version"});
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
  m.set("_YAML_RETYPED", m.get("re").attr("compile")(
                             "[-+]?[.0-9]|(?:y|yes|n|no|true|false|on|off|null|~|<<|=|)\\Z",
                             m.get("re").attr("IGNORECASE")));
  m.set("_BOOTSTRAP", py::str("program_path=$(mktemp)\n"
                              "printf \"%s\" \"$0\" > \"$program_path\"\n"
                              "python3 -u \"$program_path\" \"$@\"\n"));

  // Names and parameter rendering.
  m.def(Def("_func_name", func_name)
            .arg("component_name", "str")
            .returns("str")
            .doc("Function name of a component: its encoded name, usable as a Python name."));
  m.def(Def("_arg_flag", arg_flag).arg("identifier", "str").returns("str").doc("Command-line flag of a name."));
  m.def(Def("_k8s_name", k8s_name)
            .arg("identifier", "str")
            .returns("str")
            .doc("Kubernetes object name of a text: the text when it is a DNS-1123 label of at most 63 "
                 "characters, else its slug with a short hash of the text."));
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
            .arg("component_name", "Optional[str]", py::none())
            .returns("str")
            .doc("Python program run by a component's container."));

  // Standalone component definition.
  m.def(Def("build_component_spec_dict", build_component_spec_dict)
            .arg("component", kComponent)
            .arg("parameters", kParams)
            .arg("requirements", "List[str]")
            .arg("docker_image", "str")
            .returns("Dict[str, Any]")
            .doc("Kubeflow Pipelines component definition of a component, as a dict. The component's last "
                 "run must have succeeded."));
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
            .arg("output_name", "str")
            .arg("parents", kParentPairs)
            .arg("parameters", kParams)
            .returns("List[Any]")
            .doc("Container arguments with Kubeflow Pipelines placeholders."));
  m.def(Def("_build_inputs_spec", build_inputs_spec)
            .arg("parents", kParentPairs)
            .arg("parameters", kParams)
            .returns("List[Dict[str, Any]]")
            .doc("Inputs of the component definition."));
  m.def(Def("_build_outputs_spec", build_outputs_spec)
            .arg("output_name", "str")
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
            .arg("template_name", "Optional[str]", py::none())
            .returns("Dict[str, Any]")
            .doc("Argo container template of a component, named after it unless a name is given."));
  m.def(Def("_resolve_args_for_workflow", resolve_args_for_workflow)
            .arg("spec_args", "List[Any]")
            .returns("List[str]")
            .doc("Container arguments of a component definition, resolved for a workflow."));
  m.def(Def("_resolve_arg_for_workflow", resolve_arg_for_workflow)
            .arg("arg", "Any")
            .returns("List[str]")
            .doc("One container argument of a component definition, resolved for a workflow."));
  m.def(Def("_component_workflow_template_inputs", component_workflow_template_inputs)
            .arg("parent_artifacts", "List[str]")
            .arg("parameters", kParams)
            .returns("Optional[Dict[str, Any]]")
            .doc("Inputs of a component template, or None when it has none."));
  m.def(Def("_component_workflow_template_outputs", component_workflow_template_outputs)
            .arg("template_name", "str")
            .arg("output_name", "str")
            .returns("Dict[str, Any]")
            .doc("Outputs of a component template."));
  m.def(Def("_component_arguments_parameters_annotation", component_arguments_parameters_annotation)
            .arg("parameters", kParams)
            .returns("str")
            .doc("Parameter placeholders of a component template, as JSON."));

  // YAML writing.
  m.def(Def("_represent_str", represent_str)
            .arg("dumper", "Any")
            .arg("data", "Any")
            .returns("Any")
            .doc("YAML node of a text: quoted where a YAML 1.1 or 1.2 reader could read it as another type."));
  ClassBuilder dumper(m, "_YamlDumper", {m.get("PyYaml").attr("Dumper")});
  dumper.doc("PyYAML's dumper, with texts written so that every YAML reader reads them back as texts.");
  dumper.build().attr("add_representer")(py::type::of(py::str()), m.get("_represent_str"));

  // Python script of a pipeline.
  m.def(Def("_script_components", script_components)
            .arg("pipeline", "OstrelPipelineModel")
            .returns("Tuple[List[str], List[Any]]")
            .doc("The future features a pipeline's Python script imports, and (component, code) of each of its "
                 "components, in run order; refuses what the workflow export refuses."));

  // Workflow pipeline document.
  m.def(Def("build_pipeline_yaml", build_pipeline_yaml)
            .arg("pipeline", "OstrelPipelineModel")
            .arg("docker_image", "Optional[str]", py::none())
            .returns("str")
            .doc("Argo Workflow of a pipeline, as YAML. The image defaults to the running Python's. Every "
                 "component's last run must have succeeded."));
  m.def(Def("_stored_json_size", stored_json_size_of)
            .arg("obj", "Any")
            .returns("int")
            .doc("Size in bytes of an object as the Kubernetes API server stores it: JSON, as Go writes it."));
  m.def(Def("_component_template_names", component_template_names)
            .arg("components", "List[OstrelComponentModel]")
            .returns("Dict[str, str]")
            .doc("Template and task name of each component of a pipeline, by identifier; unique in the "
                 "workflow."));
  m.def(Def("_build_pipeline_dag_template", build_pipeline_dag_template)
            .arg("pipeline_template_name", "str")
            .arg("components", "List[OstrelComponentModel]")
            .arg("parameters", kParams)
            .returns("Dict[str, Any]")
            .doc("Entrypoint template whose DAG runs every component after its parents."));
  m.def(Def("_dag_task_for_component", dag_task_for_component)
            .arg("component", kComponent)
            .arg("parameters", kParams)
            .arg("template_names", "Optional[Dict[str, str]]", py::none())
            .returns("Dict[str, Any]")
            .doc("DAG task of a component; `template_names` gives the components' names in the workflow."));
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
