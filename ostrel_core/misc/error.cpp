// OstrelPipelineError: the exception for a failed pipeline node. Its IPython
// traceback keeps only the user's cell code: the runtime's own frames are
// dropped and the generated code around the cell is cut by its marker comments.
// A traceback that is not laid out as a pipeline failure's is shown whole.
#include "ostrel/support.hpp"

namespace {

using namespace ostrel;

constexpr const char* kDirectCause = "\nThe above exception was the direct cause of the following exception:\n";
constexpr const char* kDuringHandling = "\nDuring handling of the above exception, another exception occurred:\n";

constexpr const char* kObjectClash = ": 'Component .*' share the same 'symbol .*' with the other, but different";
constexpr const char* kModuleClash = "'.*[/].*' is .*, which differs from '.*[.]'";
constexpr const char* kLastExprFirst = ".*<string>.*in.*<module>.*\n";
constexpr const char* kLastExprSecond = "File.*<string>.*:.*\n";
constexpr const char* kAnsiColour = "\x1b\\[[0-9;]*m";
constexpr const char* kCellStart =
    ".*# BEGIN code cell on [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}.*";
constexpr const char* kCellEnd =
    ".*# END code cell on [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}.*";

constexpr long kSyntaxInterval = 8;
constexpr long kCollisionInterval = 3;

py::object concat(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// The traceback entries of the exception being handled must come as a list.
void require_list(py::handle value) {
  if (!value.is_none() && !PyList_CheckExact(value.ptr())) {
    throw py::type_error(std::string("Expected list, got ") + Py_TYPE(value.ptr())->tp_name);
  }
}

// The cause is a syntax error that carries its source line.
bool is_syntax_error_with_text(py::handle cause) {
  int is = PyObject_IsInstance(cause.ptr(), PyExc_SyntaxError);
  if (is < 0) throw_error();
  return is != 0 && truth(cause.attr("text"));
}

py::object init(Call& c) {
  py::object self = c.arg("self");
  super_call(c.owner(), self, "__init__")(*c.varargs());
  py::object picked = c.arg("picked_stb");
  self.attr("failed_node") = c.arg("failed_node");
  self.attr("picked_stb") = truth(picked) ? picked : py::object(py::list());
  self.attr("_ipython_shell") = c.arg("ipython_shell");
  return py::none();
}

// stb[:another + 2] + stb[another + interval : direct_cause + 1] + [stb[-1]]
py::list pick(py::handle stb, long another, long interval, long direct_cause) {
  py::list picked;
  py::object head = stb[py::slice(py::none(), py::int_(another + 2), py::none())];
  py::object body = stb[py::slice(py::int_(another + interval), py::int_(direct_cause + 1), py::none())];
  for (auto item : head) picked.append(item);
  for (auto item : body) picked.append(item);
  picked.append(stb[py::int_(-1)]);
  return picked;
}

bool any_entry_searches(py::handle stb, py::handle pattern) {
  for (auto entry : stb) {
    if (!pattern.attr("search")(entry).is_none()) return true;
  }
  return false;
}

// The shell that shows the error when none was given: the running IPython
// shell, or None outside IPython.
py::object running_shell() {
  PyObject* ipython = PyImport_GetModule(py::str("IPython").ptr());
  if (ipython == nullptr) {
    if (PyErr_Occurred()) throw_error();
    return py::none();
  }
  return steal(ipython).attr("get_ipython")();
}

// The first line of an entry, its line break included.
py::object first_line(py::handle entry) {
  py::tuple parts = steal(PySequence_Tuple(entry.attr("partition")(py::str("\n")).ptr()));
  return concat(parts[0], parts[1]);
}

// The user's part of a pipeline failure's structured traceback, picked as the
// class docstring describes; None when `stb` does not have that layout (no
// direct cause, fewer runtime frames than the chain that runs a cell leaves,
// or a user's part that would lose its frames or its message), so that the
// caller shows the whole traceback instead.
py::object pick_user_part(Call& c, py::handle self, py::list stb, bool syntax_cause) {
  py::object ext = c.g("os").attr("path").attr("splitext")(c.g("__file__"))[py::int_(1)].attr("lower")();
  bool compiled = !ext.equal(py::str(".py"));
  const long last_expr_interval = compiled ? 7 : 6;
  const long usual_interval = compiled ? 8 : 7;

  long direct_cause_idx = -1;
  long another_exc_idx = 0;
  {
    py::str direct(kDirectCause), during(kDuringHandling);
    long i = 0;
    for (py::handle entry : ostrel::snapshot(stb)) {
      if (direct_cause_idx < 0 && entry.equal(direct)) direct_cause_idx = i;
      if (entry.equal(during)) another_exc_idx = i;
      ++i;
    }
  }
  if (direct_cause_idx < 0) return py::none();

  py::object compile = c.g("re").attr("compile");
  long interval = usual_interval;
  // Entries the kept body must hold before the separator: a frame and the
  // message, or for a syntax error the message that shows the line itself.
  long min_body = 2;
  bool filter = true;
  if (syntax_cause) {
    interval = kSyntaxInterval;
    min_body = 1;
    filter = false;
  } else if (any_entry_searches(stb, compile(kObjectClash)) || any_entry_searches(stb, compile(kModuleClash))) {
    interval = kCollisionInterval;
    filter = false;
  } else if (another_exc_idx + last_expr_interval <= direct_cause_idx - min_body) {
    // The frame that evaluates the cell's last expression, from generated
    // code: its header names "<string>". Colour codes are not part of the
    // header (IPython 9 colours the word "File"), so the test reads the
    // entry's text without them.
    py::int_ at(another_exc_idx + last_expr_interval);
    py::object entry = stb[at];
    py::object plain = compile(kAnsiColour).attr("sub")(py::str(""), entry);
    if (!compile(kLastExprFirst).attr("match")(plain).is_none() ||
        !compile(kLastExprSecond).attr("match")(plain).is_none()) {
      py::object last_expr;
      try {
        last_expr = text_of(self.attr("failed_node").attr("last_expr"));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();  // no node to name the expression
      }
      // Show the expression in place of the source lines a traceback cannot
      // have for generated code (IPython 9 prints a placeholder there).
      py::object fore = c.g("Fore");
      py::object style = c.g("Style");
      py::object marked = concat(first_line(entry), fore.attr("GREEN"));
      marked = concat(marked, py::str("---> --     "));
      marked = concat(marked, style.attr("RESET_ALL"));
      marked = concat(marked, last_expr);
      marked = concat(marked, py::str("\n"));
      stb[at] = marked;
      interval = last_expr_interval;
    }
  }
  if (another_exc_idx + interval > direct_cause_idx - min_body) return py::none();

  py::list picked = pick(stb, another_exc_idx, interval, direct_cause_idx);
  if (!filter) return std::move(picked);
  return self.attr("_filter_ostrel_part_on_stb")(py::arg("picked_stb") = picked);
}

py::object render_traceback(Call& c) {
  py::object self = c.arg("self");
  py::object stored = self.attr("picked_stb");
  if (truth(stored)) return stored;

  py::object sys = c.g("sys");
  py::tuple info = sys.attr("exc_info")();
  py::object etype = info[0], value = info[1], tb = info[2];
  py::object cause = value.attr("__cause__");
  const bool syntax_cause = is_syntax_error_with_text(cause);
  if (syntax_cause) {
    py::str suffix = text_of(cause.attr("text"));
    py::object msg = concat(text_of(cause.attr("msg")), py::str("\n -> "));
    msg = concat(concat(msg, c.g("Fore").attr("RED")), suffix);
    cause.attr("msg") = msg;
  }

  // Without a shell of its own the error is shown whole by the shell that
  // runs, if any: an empty list would show nothing at all.
  py::object shell = self.attr("_ipython_shell");
  const bool own_shell = truth(shell);
  if (!own_shell) {
    shell = running_shell();
    if (!truth(shell)) return py::list();
  }

  py::object stb = shell.attr("InteractiveTB").attr("structured_traceback")(etype, value, tb);
  require_list(stb);
  if (stb.is_none()) return py::list();

  py::object result;
  if (own_shell) result = pick_user_part(c, self, py::reinterpret_borrow<py::list>(stb), syntax_cause);
  // Not the layout of a pipeline failure: the shell's own full traceback.
  if (!result || result.is_none()) result = stb;
  self.attr("picked_stb") = result;

  // Hand the lines to the failed node. A node that refuses them (a read-only
  // message, or no node at all) is left as it is: showing the traceback must
  // not fail because of it.
  py::object lines = self.attr("picked_stb");
  if (ostrel::set_attr_string(self.attr("failed_node").ptr(), "exception_msg", lines.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
  }
  return self.attr("picked_stb");
}

py::object filter_ostrel_part(Call& c) {
  py::object self = c.arg("self");
  py::list result;
  py::str newline("\n");
  py::object find = self.attr("_find_ostrel_code_idx");
  for (auto entry : c.arg("picked_stb")) {
    py::list lines = entry.attr("split")(newline);
    long start = find(lines, true).cast<long>();
    if (start != 0) {
      py::list kept;
      kept.append(lines[0]);
      for (size_t i = static_cast<size_t>(start) + 1; i < lines.size(); ++i) kept.append(lines[i]);
      lines = kept;
    }
    long end = find(lines, false).cast<long>();
    if (end != 0) {
      if (PySequence_DelItem(lines.ptr(), end) < 0) throw_error();
    }
    result.append(newline.attr("join")(lines));
  }
  return std::move(result);
}

py::object find_ostrel_code_idx(Call& c) {
  bool is_start = c.arg("is_start").cast<bool>();
  py::object pattern = c.g("re").attr("compile")(is_start ? kCellStart : kCellEnd);
  py::object match = pattern.attr("match");
  long i = 0;
  for (auto line : c.arg("each_stb")) {
    if (!match(line).is_none()) return py::int_(i);
    ++i;
  }
  return py::int_(0);
}

void body(Module& m) {
  m.import("os");
  m.import("re");
  m.import("sys");
  m.from_import("typing", {"TYPE_CHECKING", "Any", "List", "Optional"});
  m.from_import("colorama", {"Fore", "Style"});
  m.from_import("IPython.terminal.interactiveshell", {"InteractiveShell"});
  if (truth(m.get("TYPE_CHECKING"))) {
    m.from_import("ostrel_core.components", {"OstrelComponentCodeCell"});
  }

  ClassBuilder cb(m, "OstrelPipelineError", {py::reinterpret_borrow<py::object>(PyExc_Exception)});
  cb.doc("Exception to be raised when one of the ancestors has an error");
  cb.method(Def("__init__", init)
                .arg("self")
                .varargs("args", "Any")
                .kwonly("failed_node", "Optional['OstrelComponentCodeCell']", py::none())
                .kwonly("picked_stb", "Optional[List[str]]", py::none())
                .kwonly("ipython_shell", "Optional[InteractiveShell]", py::none())
                .returns("None"));
  cb.method(Def("_render_traceback_", render_traceback)
                .arg("self")
                .returns("List[str]")
                .doc("Traceback entries shown by IPython in place of its own.\n\n"
                     "The structured traceback of a pipeline failure has five parts:\n"
                     "    1. the general header (a rule and the exception name);\n"
                     "    2. earlier exceptions the user's code was handling, if any;\n"
                     "    3. the runtime's frames that run the cell;\n"
                     "    4. the user's cell frames and the exception message, up to the\n"
                     "       direct-cause separator;\n"
                     "    5. the frames raising this error, up to its last entry.\n"
                     "Only parts 1, 2 and 4 are shown, followed by the last entry.\n\n"
                     "A traceback without that layout (an error raised without a cause,\n"
                     "or outside the pipeline runner) is shown whole, as the shell shows\n"
                     "any other exception."));
  cb.method(Def("_filter_ostrel_part_on_stb", filter_ostrel_part)
                .arg("self")
                .arg("picked_stb", "List[str]")
                .returns("List[str]")
                .doc("filter stb to hide our source code"));
  cb.method(Def("_find_ostrel_code_idx", find_ostrel_code_idx)
                .arg("self")
                .arg("each_stb", "List[str]")
                .arg("is_start", "bool")
                .returns("int")
                .doc("Index of the line holding the cell's start (or end) marker, 0 when none.\n\n"
                     "Args:\n"
                     "    each_stb: the lines of one traceback entry, for example\n"
                     "        ['Cell In[3], line 4',\n"
                     "         '      2 x = parent_output',\n"
                     "         '      3 # BEGIN code cell on 0f3c2a8e-5d1b-4c7e-9a61-2b8d4e6f1a30',\n"
                     "         '----> 4 1 / 0',\n"
                     "         '      5 # END code cell on 0f3c2a8e-5d1b-4c7e-9a61-2b8d4e6f1a30']\n"
                     "    is_start: look for the start marker when true, else the end marker."));
  cb.build();
}

}  // namespace

OSTREL_MODULE(error, body)
