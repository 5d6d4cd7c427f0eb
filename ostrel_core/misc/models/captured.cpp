// OstrelCapturedModel: one captured output record of a run, convertible to and
// from notebook (nbformat v4) output dicts and the tool's own dict form.
#include "ostrel/support.hpp"

#include <memory>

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
  PyObject* v = ostrel::dict_get_item_string(d.ptr(), key);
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
    py::tuple pieces = ostrel::snapshot(self.attr("text").attr("split")("\n"));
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

py::object from_ostrel_dict(Call& c) { return c[0](**keywords(c[1])); }

py::object to_ostrel_dict(Call& c) {
  return c[0].attr(pydantic_v1(c.g("pydantic")) ? "dict" : "model_dump")();
}

// --- stream records without validation ---------------------------------------
//
// A run records one stream record per write, so the record of a write is made
// the way the data-model library's own `model_construct` makes one: field
// values set directly, nothing validated (the capture manager only ever gives
// a stream name of its own and a str). The first call checks, on a validated
// record, that a record made this way is the same record (same field values in
// the same order, same set fields, same extra and private state); when it is
// not (an older data-model library, a changed layout), every record is
// validated as before.

// The value of a slot of `obj`, or null when it is unset (without the model's
// own __getattr__).
py::object slot_value(py::handle obj, py::handle name) {
  PyObject* v = PyObject_GenericGetAttr(obj.ptr(), name.ptr());
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(v);
}

struct StreamRecipe {
  bool checked = false;
  bool fast = false;
  py::object cls;
  py::dict defaults;  // the field values of a stream record, in declaration order
  py::object fields_set;
  py::str dict_key{"__dict__"};
  py::str set_key{"__pydantic_fields_set__"};
  py::str extra_key{"__pydantic_extra__"};
  py::str private_key{"__pydantic_private__"};
  py::str name_key{"name"};
  py::str text_key{"text"};
};

py::object validated_stream(py::handle cls, py::handle name, py::handle text) {
  py::dict kw;
  kw["type"] = "stream";
  kw["name"] = name;
  kw["text"] = text;
  return py::reinterpret_borrow<py::object>(cls)(**kw);
}

py::object constructed_stream(StreamRecipe& r, py::handle name, py::handle text) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(r.cls.ptr());
  py::tuple no_args;
  py::object record = steal(type->tp_new(type, no_args.ptr(), nullptr));
  py::object values = steal(PyDict_Copy(r.defaults.ptr()));
  if (PyDict_SetItem(values.ptr(), r.name_key.ptr(), name.ptr()) < 0) throw_error();
  if (PyDict_SetItem(values.ptr(), r.text_key.ptr(), text.ptr()) < 0) throw_error();
  py::object fields_set = steal(PySet_New(r.fields_set.ptr()));
  // A set of field names cannot be part of a reference cycle: like a dict of
  // plain values, it is left to reference counting (a run makes one per write,
  // and the collector would otherwise walk them all again and again).
  PyObject_GC_UnTrack(fields_set.ptr());
  if (PyObject_GenericSetAttr(record.ptr(), r.dict_key.ptr(), values.ptr()) < 0) throw_error();
  if (PyObject_GenericSetAttr(record.ptr(), r.set_key.ptr(), fields_set.ptr()) < 0) throw_error();
  if (PyObject_GenericSetAttr(record.ptr(), r.extra_key.ptr(), Py_None) < 0) throw_error();
  if (PyObject_GenericSetAttr(record.ptr(), r.private_key.ptr(), Py_None) < 0) throw_error();
  return record;
}

bool same_slot(py::handle a, py::handle b, py::handle key) {
  py::object va = slot_value(a, key);
  py::object vb = slot_value(b, key);
  if (!va || !vb) return !va && !vb;
  int eq = PyObject_RichCompareBool(va.ptr(), vb.ptr(), Py_EQ);
  if (eq < 0) throw_error();
  return eq != 0;
}

// Decides once whether records can be made without validation.
void check_recipe(StreamRecipe& r, py::handle cls, py::handle pydantic) {
  r.checked = true;
  r.fast = false;
  r.cls = py::reinterpret_borrow<py::object>(cls);
  if (pydantic_v1(pydantic)) return;
  try {
    py::object reference = validated_stream(cls, py::str("stdout"), py::str("x\n"));
    py::object values = slot_value(reference, r.dict_key);
    py::object fields = slot_value(reference, r.set_key);
    if (!values || !PyDict_CheckExact(values.ptr()) || !fields || !PyAnySet_Check(fields.ptr())) return;
    // Only immutable defaults may be shared by every record.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(values.ptr(), &pos, &key, &value)) {
      if (value != Py_None && !PyBool_Check(value) && !PyLong_CheckExact(value) && !PyUnicode_CheckExact(value)) return;
    }
    r.defaults = steal(PyDict_Copy(values.ptr()));
    r.fields_set = steal(PySet_New(fields.ptr()));
    py::object made = constructed_stream(r, py::str("stdout"), py::str("x\n"));
    py::list made_items = steal(PySequence_List(made.attr("__dict__").attr("items")().ptr()));
    py::list reference_items = steal(PySequence_List(values.attr("items")().ptr()));
    int same = PyObject_RichCompareBool(made_items.ptr(), reference_items.ptr(), Py_EQ);
    if (same < 0) throw_error();
    if (!same) return;
    for (py::handle key_ : {r.set_key, r.extra_key, r.private_key}) {
      if (!same_slot(made, reference, key_)) return;
    }
    int eq = PyObject_RichCompareBool(made.ptr(), reference.ptr(), Py_EQ);
    if (eq < 0) throw_error();
    if (eq) r.fast = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

bool is_stream_name(py::handle name) {
  if (!PyUnicode_CheckExact(name.ptr())) return false;
  for (const char* n : {"stdout", "stderr", "<stdout>", "<stderr>"}) {
    if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
  }
  return false;
}

py::object stream_record(Call& c, StreamRecipe& r) {
  py::object cls = c.g("OstrelCapturedModel");
  if (!r.checked || !r.cls.is(cls)) check_recipe(r, cls, c.g("pydantic"));
  if (r.fast && is_stream_name(c[0]) && PyUnicode_CheckExact(c[1].ptr())) return constructed_stream(r, c[0], c[1]);
  return validated_stream(cls, c[0], c[1]);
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

  auto recipe = std::make_shared<StreamRecipe>();
  m.def(Def("_stream_record", [recipe](Call& c) { return stream_record(c, *recipe); })
            .arg("name")
            .arg("text")
            .doc("A stream record of one write, equal to the validated one."));
}

}  // namespace

OSTREL_MODULE(captured, body)
