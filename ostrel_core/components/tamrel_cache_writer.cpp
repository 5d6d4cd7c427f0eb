// The writer of a disk cache: the writers' serialisation and the write itself.
#include <cmath>

#include "tamrel_cache.hpp"

namespace tamrel {

namespace {

// True when the str `text` holds a code point of the surrogate range.
bool has_lone_surrogate(py::handle text) {
  PyObject* t = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(t) < 0) ostrel::throw_error();
#endif
  Py_ssize_t n = PyUnicode_GET_LENGTH(t);
  const void* data = PyUnicode_DATA(t);
  switch (PyUnicode_KIND(t)) {
    case PyUnicode_1BYTE_KIND:
      return false;
    case PyUnicode_2BYTE_KIND: {
      const Py_UCS2* p = static_cast<const Py_UCS2*>(data);
      return std::any_of(p, p + n, [](Py_UCS2 ch) { return ch >= 0xD800 && ch <= 0xDFFF; });
    }
    default: {
      const Py_UCS4* p = static_cast<const Py_UCS4*>(data);
      return std::any_of(p, p + n, [](Py_UCS4 ch) { return ch >= 0xD800 && ch <= 0xDFFF; });
    }
  }
}

}  // namespace

// `store` of the writers' serialisation: a value that plain pickle would refer
// to by name (a function or class defined in a notebook) is written by value
// with cloudpickle; plain pickle reads either form. The check of every value
// stored (see value_check) is kept by key in the instance's `_ostrel_checks`,
// for the write's commit entry.
py::object disk_store(Call& c) {
  py::object self = c[0];
  py::object value = c[1];
  py::object read = c[2];
  py::object key = c[3];
  py::object base = c.g("diskcache").attr("Disk");
  py::object core = c.g("diskcache").attr("core");
  if (truth(read)) return base.attr("store")(self, value, read, key);
  {
    // Nothing of this value is stored yet: an interrupt noted so far is
    // raised here (see tamrel_cache_interrupts.cpp).
    InterruptsTaken taken;
  }
  auto record = [&](py::handle mode, py::handle payload) {
    if (!py::hasattr(self, "_ostrel_checks")) self.attr("_ostrel_checks") = py::dict();
    self.attr("_ostrel_checks")[key] = value_check(mode, payload);
  };
  PyTypeObject* type = Py_TYPE(value.ptr());
  bool plain = type == &PyBytes_Type;
  // Text is kept as UTF-8, which has no form for a lone surrogate (what
  // os.fsdecode makes of a file name that is not UTF-8): such text is pickled.
  if (type == &PyUnicode_Type) plain = !has_lone_surrogate(value);
  // SQLite keeps a NaN as NULL (it would read back as None): a NaN is pickled.
  if (type == &PyFloat_Type) plain = !std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  if (type == &PyLong_Type) {
    // Integers beyond 64 bits are pickled, here as every other object.
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (PyErr_Occurred()) ostrel::throw_error();
    plain = overflow == 0;
  }
  if (plain) {
    py::tuple stored = base.attr("store")(self, value, read, key);
    py::object mode = stored[1];
    if (mode.equal(core.attr("MODE_RAW"))) {
      record(mode, raw_payload(stored[3]));
    } else {
      record(mode, type == &PyUnicode_Type ? py::object(value.attr("encode")("utf-8")) : value);
    }
    return std::move(stored);
  }
  py::object data;
  {
    InterruptsTaken taken;  // the value's own pickling may take long
    data = c.g("cloudpickle").attr("dumps")(value, py::arg("protocol") = self.attr("pickle_protocol"));
  }
  py::object mode = core.attr("MODE_PICKLE");
  record(mode, data);
  Py_ssize_t size = PyObject_Length(data.ptr());
  if (size < 0) ostrel::throw_error();
  int small = PyObject_RichCompareBool(py::int_(size).ptr(), self.attr("min_file_size").ptr(), Py_LT);
  if (small < 0) ostrel::throw_error();
  if (small) return py::make_tuple(0, mode, py::none(), c.g("sqlite3").attr("Binary")(data));
  // Large values go to a file, as the library stores them, and are read back
  // with pickle.
  py::object stored = base.attr("store")(self, c.g("io").attr("BytesIO")(data), true, key);
  return py::make_tuple(stored[py::int_(0)], mode, stored[py::int_(2)], py::none());
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

py::object write_diskcache_body(Call& c) {
  py::object self = c[0];
  py::object cache_dir = c[1];
  // Interrupts are taken before each value is stored and while it is pickled
  // (see tamrel_cache_interrupts.cpp); a noted one is left to the caller once the write ended.
  InterruptsDeferred deferred(c);
  py::object token = self.attr("_diskcache_generation");
  if (!PyUnicode_CheckExact(token.ptr())) {
    token = new_generation(c);
    self.attr("_diskcache_generation") = token;
    hold(c, self);
  }
  py::object pickle_error = c.g("pickle").attr("PickleError");
  py::object store = open_store_taking_interrupts(c, cache_dir);
  ostrel::with(store, [&](py::object) {
    // A writer that does not get the lock records nothing: another one owns the cache.
    locked(c, self, store, [&] {
      try {
        withdraw(store, disk_status(c, "UPDATING"));
        store_set(store, py::str("identifier"), self.attr("_id"));
        store_set(store, py::str("code"), self.attr("_cell_code"));
        store_set(store, py::str("module_statements"), self.attr("_module_statements"));
        try {
          store_set(store, py::str("last_output"), self.attr("_last_output"));
        } catch (py::error_already_set& e) {
          if (!e.matches(pickle_error)) throw;
          store_set(store, py::str("last_output"), py::none());
        }
        bool refused = false;
        py::list names;
        py::list output_checks;
        ostrel::with(open_store_taking_interrupts(c, join_path(c, cache_dir, kSubCache)), [&](py::object sub) {
          // Outputs of an earlier write must not mix with this one.
          sub.attr("clear")(py::arg("retry") = true);
          py::object outputs = self.attr("_non_module_outputs");
          if (outputs.is_none()) return;
          for (auto& item : ostrel::snapshot_items(outputs)) {
            try {
              store_set(sub, item.first, item.second);
              names.append(item.first);
            } catch (py::error_already_set& e) {
              if (!e.matches(pickle_error)) throw;
              refused = true;
            }
          }
          if (names.empty()) return;
          py::object checks = sub.attr("disk").attr("_ostrel_checks");
          for (py::handle name : names) output_checks.append(checks[name]);
        });
        if (refused) ostrel::raise_object(PyExc_TypeError, py::tuple());
        store_set(store, py::str("captured"), self.attr("_captured"));
        store_set(store, py::str("outputs_summary"), self.attr("_outputs_summary"));
        py::dict main_checks;
        py::object checks = store.attr("disk").attr("_ostrel_checks");
        for (const char* key :
             {"identifier", "code", "module_statements", "last_output", "captured", "outputs_summary"}) {
          main_checks[key] = checks[key];
        }
        py::tuple commit = py::make_tuple(token, py::tuple(names), py::tuple(output_checks), main_checks);
        // The commit: status and commit entry together, in one transaction.
        ostrel::with(store.attr("transact")(py::arg("retry") = true), [&](py::object) {
          store_set(store, py::str("status"), disk_status(c, "CACHED"));
          store_set(store, py::str(kCommitKey), commit);
        });
      }
      OSTREL_RETHROW_FORCED_UNWIND
      catch (...) {
        ostrel::PythonError e = ostrel::current_error();
        InterruptsDeferred held(c, true);
        if (e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) {
          auto guarded = [&](const std::function<void()>& step) {
            try {
              step();
            } catch (py::error_already_set& inner) {
              if (!inner.matches(PyExc_Exception)) throw;
            }
          };
          // Whatever the failure cut short, nothing of it is waited on.
          reset_store(store);
          guarded([&] { empty_store(store, lock_key_of(self), false); });
          guarded([&] { store_set(store, py::str("status"), disk_status(c, "FAILED")); });
          guarded([&] { store_set(store, py::str("_error_msg"), self.attr("_format_diskcache_error")(e.value())); });
        }
        e.raise();
      }
    });
  });
  return py::none();
}

}  // namespace tamrel
