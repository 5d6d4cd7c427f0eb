// The messages and statuses that the disk cache shows.
#include <string>

#include "tamrel_cache.hpp"

namespace tamrel {

// str(value) as UTF-8 for a message; a lone surrogate (a file name that is
// not UTF-8, as os.fsdecode gives it) is written as its escape.
std::string message_text(py::handle value) {
  py::bytes data = ostrel::text_of(value).attr("encode")("utf-8", "backslashreplace");
  return data.cast<std::string>();
}

// The component's name as text, for messages.
std::string name_of(py::handle self) { return message_text(self.attr("_name")); }

// " in '<dir>'" for messages; empty without a directory.
std::string in_dir(py::handle dir) {
  if (dir.is_none()) return "";
  return " in '" + message_text(dir) + "'";
}

// "<class name>: <text>" of an exception.
std::string cause_of(py::handle exc) {
  return message_text(py::type::handle_of(exc).attr("__name__")) + ": " + message_text(exc);
}

// An error of the store's storage: the database (a full disk, an I/O error)
// or the file system.
bool is_storage_error(Call& c, py::error_already_set& e) {
  return e.matches(c.g("sqlite3").attr("Error")) || e.matches(PyExc_OSError);
}

namespace {

// True for a full disk or an I/O error, from the file system or the database.
bool storage_exhausted(Call& c, py::handle exc) {
  if (py::isinstance(exc, PyExc_OSError)) {
    py::object number = exc.attr("errno");
    py::object codes = c.g("errno");
    return !number.is_none() && (number.equal(codes.attr("ENOSPC")) || number.equal(codes.attr("EIO")));
  }
  if (py::isinstance(exc, c.g("sqlite3").attr("Error"))) {
    std::string text = message_text(exc);
    return text.find("disk is full") != std::string::npos || text.find("disk I/O error") != std::string::npos;
  }
  return false;
}

}  // namespace

std::string storage_advice(Call& c, py::handle exc) {
  return storage_exhausted(c, exc) ? " Check disk space and storage health." : "";
}

std::string non_serializable_message(py::handle self) {
  return "Error: The cache can't be written to disk because there are non-serializable objects in the component '" +
         name_of(self) + "'. Remove those objects from the component and try again.";
}

py::object disk_status(Call& c, const char* name) { return member(c, "OstrelDiskcacheStatus", name); }

// Shows a message of the disk cache on the component's standard error as a
// line of its own, so that messages shown one after another (the joins of a
// pipeline's writers) never run together.
void show_line(Call& c, py::handle self, py::handle message) {
  py::str text = ostrel::text_of(message);
  if (!truth(text.attr("endswith")("\n"))) text = py::str(text + py::str("\n"));
  show_stderr(c, self, text);
}


py::object format_diskcache_error(Call& c) {
  py::object self = c[0];
  py::object exc = c[1];
  expect_exception(exc, "exc");
  std::string name = name_of(self);
  if (py::isinstance(exc, PyExc_TypeError)) return py::str(non_serializable_message(self));
  if (py::isinstance(exc, PyExc_KeyboardInterrupt)) {
    return py::str("Cache write interrupted in component '" + name + "'.");
  }
  std::string where = in_dir(self.attr("_diskcache_dir"));
  std::string advice = storage_advice(c, exc);
  if (py::isinstance(exc, PyExc_OSError)) {
    return py::str("Error: Cache write failed in component '" + name + "'" + where + " due to a filesystem error (" +
                   cause_of(exc) + ")." + advice);
  }
  return py::str("Error: Cache write failed in component '" + name + "'" + where + " (" + cause_of(exc) + ")." +
                 advice);
}

}  // namespace tamrel
