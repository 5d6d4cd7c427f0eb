// OstrelCapturedModel: one captured output record of a run, convertible to and
// from notebook (nbformat v4) output dicts and the tool's own dict form.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

constexpr const char* kTypes = "['clear_output', 'display_data', 'execute_result', 'stream']";

py::object required_item(py::handle d, const char* key) {
  py::str k(key);
  PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
  if (v == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k.ptr());
    throw_error();
  }
  return py::reinterpret_borrow<py::object>(v);
}

py::object optional_item(py::handle d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(v);
}

[[noreturn]] void invalid_type(py::handle value) {
  throw py::value_error("Invalid 'type': '" + std::string(py::str(value)) + "'. Expected one of " + kTypes + ".");
}

py::object from_ipynb_output(Call& c) {
  py::object cls = c[0];
  py::object output = c[1];
  py::object output_type = required_item(output, "output_type");
  if (!output_type.is_none() && Py_TYPE(output_type.ptr()) != &PyUnicode_Type) {
    throw py::type_error(std::string("'output_type' must be str, got ") + Py_TYPE(output_type.ptr())->tp_name);
  }
  py::dict kw;
  if (text_equals(output_type, "clear_output")) {
    kw["type"] = output_type;
    kw["metadata"] = optional_item(output, "metadata");
  } else if (text_equals(output_type, "display_data")) {
    kw["type"] = output_type;
    kw["data"] = required_item(output, "data");
    kw["metadata"] = optional_item(output, "metadata");
  } else if (text_equals(output_type, "execute_result")) {
    kw["type"] = output_type;
    kw["data"] = required_item(output, "data");
    kw["metadata"] = optional_item(output, "metadata");
    kw["execution_count"] = optional_item(output, "execution_count");
  } else if (text_equals(output_type, "stream")) {
    py::object text = required_item(output, "text");
    py::object name = required_item(output, "name");
    if (Py_TYPE(text.ptr()) != &PyList_Type) {
      throw py::type_error(std::string("Stream 'text' must be list, got ") + Py_TYPE(text.ptr())->tp_name);
    }
    kw["type"] = output_type;
    kw["name"] = name;
    kw["text"] = steal(PyUnicode_Join(py::str("").ptr(), text.ptr()));
  } else {
    invalid_type(output_type);
  }
  return cls(**kw);
}

py::object to_ipynb_output(Call& c) {
  py::object self = c[0];
  py::object type = self.attr("type");
  py::dict out;
  if (text_equals(type, "clear_output")) {
    out["metadata"] = self.attr("metadata");
    out["output_type"] = type;
  } else if (text_equals(type, "display_data")) {
    out["data"] = self.attr("data");
    out["metadata"] = self.attr("metadata");
    out["output_type"] = type;
  } else if (text_equals(type, "execute_result")) {
    out["data"] = self.attr("data");
    out["metadata"] = self.attr("metadata");
    out["output_type"] = type;
    out["execution_count"] = self.attr("execution_count");
  } else if (text_equals(type, "stream")) {
    out["name"] = self.attr("name");
    out["output_type"] = type;
    py::list pieces = self.attr("text").attr("split")("\n");
    py::list lines;
    size_t n = pieces.size();
    py::str newline("\n");
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n) {
        lines.append(steal(PyNumber_Add(pieces[i].ptr(), newline.ptr())));
      } else {
        lines.append(pieces[i]);
      }
    }
    out["text"] = lines;
  } else {
    invalid_type(type);
  }
  return std::move(out);
}

py::object from_ostrel_dict(Call& c) {
  py::dict kw = py::reinterpret_borrow<py::dict>(c[1]);
  return c[0](**kw);
}

py::object to_ostrel_dict(Call& c) {
  return c[0].attr(pydantic_v1(c.g("pydantic")) ? "dict" : "model_dump")();
}

void body(Module& m) {
  m.from_import("typing", {"Any", "Callable", "ClassVar", "Dict", "List", "Optional"});
  try {
    m.from_import("typing", {"Literal"});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.from_import("typing_extensions", {"Literal"});
  }
  m.import("pydantic");
  m.from_import("pydantic", {"BaseModel"});

  ClassBuilder cb(m, "OstrelCapturedModel", {m.get("BaseModel")});
  cb.doc("Model definition for captured outputs of OstrelCapturedIO.")
      .attach_methods_after()
      .annotate("type", "Literal['clear_output', 'display_data', 'execute_result', 'stream']")
      .field("wait", "bool", py::bool_(false))
      .field("data", "Optional[Dict[str, Any]]", py::none())
      .field("metadata", "Optional[Dict[str, Any]]", py::none())
      .field("transient", "Optional[Dict[str, Any]]", py::none())
      .field("update", "bool", py::bool_(false))
      .field("name", "Optional[Literal['stderr', 'stdout', '<stderr>', '<stdout>']]", py::none())
      .field("text", "Optional[str]", py::none())
      .field("execution_count", "Optional[int]", py::none())
      .annotate("to_ipynb_output", "ClassVar[Callable]")
      .annotate("to_ostrel_dict", "ClassVar[Callable]");
  cb.classmethod(Def("from_ipynb_output", from_ipynb_output)
                     .arg("cls")
                     .arg("output_obj", "Dict[str, Any]")
                     .returns("'OstrelCapturedModel'")
                     .doc("Create a OstrelCapturedModel from IPython Notebook cell output."));
  cb.method(Def("to_ipynb_output", to_ipynb_output)
                .arg("self")
                .returns("Dict[str, Any]")
                .doc("Export to IPython Notebook cell output."));
  cb.classmethod(Def("from_ostrel_dict", from_ostrel_dict)
                     .arg("cls")
                     .arg("dict_obj", "Dict[str, Any]")
                     .returns("'OstrelCapturedModel'")
                     .doc("Create a OstrelCapturedModel from Ostrel JSON object."));
  cb.method(Def("to_ostrel_dict", to_ostrel_dict)
                .arg("self")
                .returns("Dict[str, Any]")
                .doc("Export to Ostrel JSON object."));
  cb.build();
}

}  // namespace

OSTREL_MODULE(captured, body)
