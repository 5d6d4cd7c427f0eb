// OstrelForkingPickler: the cloudpickle pickler with the class-level `register`
// of reduce functions that multiprocessing's ForkingPickler offers.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

// Forwards only file, protocol and buffer_callback to cloudpickle.Pickler's constructor. protocol
// and buffer_callback default to None.
py::object init(Call& c) {
  py::dict kw;
  kw["file"] = c.arg("file");
  kw["protocol"] = c.arg("protocol");
  kw["buffer_callback"] = c.arg("buffer_callback");
  super_call(c.owner(), c.arg("self"), "__init__")(**kw);
  return py::none();
}

// Stores `reduce` under its type in `_extra_reducers`, one dict set on the class when it is built.
// A later registration for the same type replaces the earlier one. A subclass without its own dict
// writes into this same one.
py::object register_reducer(Call& c) {
  py::object reducers = c.arg("cls").attr("_extra_reducers");
  if (PyObject_SetItem(reducers.ptr(), c.arg("type").ptr(), c.arg("reduce").ptr()) < 0) throw_error();
  return py::none();
}

void body(Module& m) {
  py::object cloudpickle = m.import("cloudpickle");

  ClassBuilder cb(m, "OstrelForkingPickler", {cloudpickle.attr("Pickler")});
  cb.doc(
        "\n    Add a .register() method of multiprocessing.reduction.ForkingPickler by inheriting from "
        "cloudpickle.Pickler.\n    ")
      .attr("_extra_reducers", py::dict());
  cb.method(Def("__init__", init)
                .arg("self")
                .arg("file")
                .arg("protocol", "", py::none())
                .arg("buffer_callback", "", py::none()));
  cb.classmethod(Def("register", register_reducer)
                     .arg("cls")
                     .arg("type")
                     .arg("reduce")
                     .doc("Register a reduce function for a type."));
  cb.build();
}

}  // namespace

OSTREL_MODULE(pickler, body)
