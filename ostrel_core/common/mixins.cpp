// LoggingMixin: per-class loggers that write to the console and to a rotating
// log file of the process, plus two operations on the top logger's handlers.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

// Shared by the console and file handlers of a class logger: time, logger name, calling function,
// level and message on one line.
constexpr const char* kRecordFormat = "%(asctime)s %(name)s.%(funcName)s() %(levelname)s: %(message)s";
constexpr const char* kDateFormat = "[%Y-%m-%d %H:%M:%S]";
// 10485760 bytes is 10 MiB. Together with kBackupCount, a rotating log keeps the current file plus
// at most ten rotated files.
constexpr long kMaxBytes = 10485760;
constexpr long kBackupCount = 10;

// The name is the top logger's name, a dot, then the qualified name of the instance's actual type,
// so each subclass gets its own logger under the top one. Example: top "X" and class
// "Outer.Worker" give "X.Outer.Worker".
py::object class_logger_name(Call& c, py::handle self) {
  py::object qualname = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())))
                            .attr("__qualname__");
  return steal(PyUnicode_FromFormat("%S.%S", text_of(c.g("ROOT_LOGGER_NAME")).ptr(), text_of(qualname).ptr()));
}

py::object rotating_handler(Call& c, py::handle filename) {
  py::dict kw;
  kw["filename"] = filename;
  kw["maxBytes"] = py::int_(kMaxBytes);
  kw["backupCount"] = py::int_(kBackupCount);
  kw["encoding"] = py::str("utf-8");
  return c.g("logging").attr("handlers").attr("RotatingFileHandler")(**kw);
}

// Forwards every positional and keyword argument up the MRO before the logger is set up, so this
// mixin can sit before other bases.
py::object init(Call& c) {
  py::object self = c.arg("self");
  super_call(c.owner(), self, "__init__")(*c.varargs(), **keywords(c.varkw()));

  py::object logging = c.g("logging");
  py::object os = c.g("os");
  py::object logger = logging.attr("getLogger")(class_logger_name(c, self));
  // Handlers are attached only when a logger of this name has none yet. Later instances of the
  // same class reuse them instead of stacking duplicate handlers.
  if (!truth(logger.attr("handlers"))) {
    py::object formatter = logging.attr("Formatter")(kRecordFormat, kDateFormat);

    py::object console = logging.attr("StreamHandler")();
    console.attr("setFormatter")(formatter);
    console.attr("setLevel")(logging.attr("INFO"));
    logger.attr("addHandler")(console);

    py::object logs_dir = c.g("FILE_LOGS_DIR");
    // The directory is created on demand. The file name joins the top logger's name and the
    // process id, so each process writes its own file, e.g. "X-1234.log".
    if (!truth(os.attr("path").attr("exists")(logs_dir))) os.attr("makedirs")(logs_dir);
    py::object name = steal(PyUnicode_FromFormat("%S-%S.log", text_of(c.g("ROOT_LOGGER_NAME")).ptr(),
                                                 text_of(os.attr("getpid")()).ptr()));
    py::object file_handler = rotating_handler(c, os.attr("path").attr("join")(logs_dir, name));
    file_handler.attr("setFormatter")(formatter);
    file_handler.attr("setLevel")(logging.attr("DEBUG"));
    logger.attr("addHandler")(file_handler);

    // With propagation off, records stop at this logger and are not passed again to the top
    // logger's handlers or to any ancestor's.
    logger.attr("propagate") = py::bool_(false);
  }
  // The logger lets every record from DEBUG up through. The console handler then shows INFO and
  // above, while the file handler keeps everything.
  self.attr("logger").attr("setLevel")(logging.attr("DEBUG"));
  return py::none();
}

py::object logger_property(Call& c) {
  return c.g("logging").attr("getLogger")(class_logger_name(c, c.arg("self")));
}

// Only the first handler of the top logger changes level; the class loggers' own handlers keep
// theirs. If the top logger has no handler, the index raises IndexError.
py::object set_root_logging_level(Call& c) {
  py::object root = c.g("logging").attr("getLogger")(c.g("ROOT_LOGGER_NAME"));
  root.attr("handlers")[py::int_(0)].attr("setLevel")(c.arg("level"));
  return py::none();
}

// A log name stays a plain file name inside the log directory.
void check_log_name(Call& c, const py::str& filename) {
  py::object os = c.g("os");
  // Refuses "..", a NUL character and the platform's path separator, plus the alternate separator
  // when the platform has one. Example: "a/b" and ".." are refused, "run1" is accepted.
  bool bad = filename.equal(py::str("..")) || contains(filename, py::str("\0", 1));
  for (const char* attr : {"sep", "altsep"}) {
    py::object sep = os.attr(attr);
    if (!sep.is_none() && contains(filename, sep)) bad = true;
  }
  if (bad) {
    throw py::value_error("Log file name must be a plain file name inside the log directory, got " +
                          std::string(py::repr(filename)));
  }
}

// Opens the file as UTF-8 text inside a with block, so it is closed even when `body` raises.
void with_open(Call& c, py::handle path, const char* mode, const std::function<void(py::object)>& body) {
  py::dict kw;
  kw["encoding"] = py::str("utf-8");
  with(c.g("open")(path, mode, **kw), body);
}

py::object set_logging_filename(Call& c) {
  py::str filename = py::reinterpret_borrow<py::str>(c.arg("filename"));
  check_log_name(c, filename);

  py::object os = c.g("os");
  py::object path = os.attr("path");
  py::object rotating_type = c.g("logging").attr("handlers").attr("RotatingFileHandler");
  py::object root = c.g("logging").attr("getLogger")(c.g("ROOT_LOGGER_NAME"));
  // ".log" is appended here, so "run1" becomes FILE_LOGS_DIR/run1.log.
  py::object log_name = steal(PyNumber_Add(filename.ptr(), py::str(".log").ptr()));
  py::object new_path = path.attr("join")(c.g("FILE_LOGS_DIR"), log_name);
  // Iterates over a copy of the handler list, because the loop removes handlers from the top
  // logger and adds new ones to it.
  py::list snapshot = steal(PySequence_List(root.attr("handlers").ptr()));
  for (auto handler : snapshot) {
    int is = PyObject_IsInstance(handler.ptr(), rotating_type.ptr());
    if (is < 0) throw_error();
    if (is == 0) continue;
    py::object old_path = handler.attr("baseFilename");
    // A handler that already writes to the target file is left as it is.
    if (text_of(old_path).equal(text_of(new_path))) continue;
    py::object formatter = handler.attr("formatter");
    py::object level = handler.attr("level");
    // The old handler is detached and closed before its file is moved, so no record is written
    // while the file changes place.
    root.attr("removeHandler")(handler);
    handler.attr("close")();
    // If the target exists, its content is kept, the old file's text is appended to it, and the
    // old file is deleted. Otherwise the old file is simply renamed.
    if (truth(path.attr("exists")(new_path))) {
      py::object text;
      with_open(c, old_path, "r", [&](py::object f) { text = f.attr("read")(); });
      with_open(c, new_path, "a", [&](py::object f) { f.attr("write")(text); });
      os.attr("remove")(old_path);
    } else {
      os.attr("rename")(old_path, new_path);
    }
    // The replacement reuses the old handler's formatter and level, with the same size and backup
    // limits as every handler made here.
    py::object replacement = rotating_handler(c, new_path);
    replacement.attr("setFormatter")(formatter);
    replacement.attr("setLevel")(level);
    root.attr("addHandler")(replacement);
  }
  return py::none();
}

void body(Module& m) {
  m.import("logging");
  m.import("logging.handlers");
  m.import("os");
  m.from_import("typing", {"Any", "Dict", "List"});

  m.from_import("info", {"APP_NAME"}, 1);  // from .info import APP_NAME
  py::object root_name = m.get("APP_NAME");
  m.set("ROOT_LOGGER_NAME", root_name);
  py::object os = m.get("os");
  // The log directory is fixed at import time: a name beginning with a dot and built from
  // APP_NAME, inside the working directory of that moment. A later change of directory does not
  // move it.
  py::object dir_name = steal(PyUnicode_FromFormat(".%S-logs", text_of(root_name).ptr()));
  m.set("FILE_LOGS_DIR", os.attr("path").attr("join")(os.attr("getcwd")(), dir_name));

  ClassBuilder cb(m, "LoggingMixin");
  cb.doc("A mixin class to add logging.");
  cb.method(Def("__init__", init)
                .arg("self")
                .varargs("args", "List[Any]")
                .varkw("kwargs", "Dict[str, Any]")
                .returns("None"));
  cb.property("logger", Def("logger", logger_property)
                            .arg("self")
                            .returns("logging.Logger")
                            .doc("property to expose logger"));
  cb.staticmethod(Def("set_root_logging_level", set_root_logging_level)
                      .arg("level", "int")
                      .returns("None")
                      .doc("set the root logger handler's logging level\n\n"
                           "Args:\n"
                           "    level: the logging level given to the first handler of the top logger"));
  cb.staticmethod(Def("set_logging_filename", set_logging_filename)
                      .arg("filename", "str")
                      .returns("None")
                      .doc("Set the file logger handler's logging filename.\n\n"
                           "Args:\n"
                           "    filename: the log file name, without the \".log\" extension, inside the log "
                           "directory"));
  cb.build();
}

}  // namespace

OSTREL_MODULE(mixins, body)
