// Private header of the code-cell component module (tamrel.cpp, tamrel_cache.cpp,
// tamrel_pool.cpp).
#pragma once

#include "ostrel/support.hpp"

namespace tamrel {

namespace py = pybind11;
using ostrel::Call;

// --- small Python helpers ---------------------------------------------------

using ostrel::truth;
// Member of one of the module's enumerations, e.g. member(c, "OstrelDiskcacheStatus", "CACHED").
py::object member(Call& c, const char* enumeration, const char* name);
// self.status != OstrelComponentStatus.<name>
bool status_differs(Call& c, py::handle self, const char* name);
// Refuses an argument that is no exception instance.
void expect_exception(py::handle value, const char* param);
// Logger of this module.
py::object module_logger(Call& c);
// Shows `text` as one stderr stream record of the component, replayed under
// the component identifier read from `id_attr` ("id" or "_id").
void show_stderr(Call& c, py::handle self, py::handle text, const char* id_attr = "id");

// Result and error callback of a pool run (self, value). They never raise: an
// exception would end the pool's result-handler thread and hang every later
// result.
py::object pool_result(Call& c);
py::object pool_error(Call& c);

// --- disk cache (tamrel_cache.cpp) ------------------------------------------

py::object diskcache_dir_get(Call& c);
py::object diskcache_status_get(Call& c);
py::object module_statements_get(Call& c);
py::object non_module_outputs_get(Call& c);
py::object outputs_get(Call& c);
py::object last_output_get(Call& c);
py::object captured_get(Call& c);
py::object load_diskcache(Call& c);
py::object clear_diskcache(Call& c);
// What __del__ does: clears and removes the cache directory of a collected
// component in one attempt that never waits, when the cache there is its own
// and nobody holds the component lock; otherwise leaves the directory.
void clear_owned_diskcache(Call& c, py::handle self);
// clear_diskcache() after a run; a cache that cannot be cleared leaves the
// component UNCACHED and shows why, instead of failing the run.
void clear_after_run(Call& c, py::handle self);
py::object write_diskcache(Call& c);
py::object join_diskcache_task(Call& c);
py::object cancel_diskcache_task(Call& c);
py::object format_diskcache_error(Call& c);
py::object write_diskcache_body(Call& c);
// Module-level names of the disk cache (its writers' serialisation, the target
// of a forked writer).
void define_cache_types(ostrel::Module& m);

// The header of the notebook request that the kernel shell serves on this
// thread (a dict), or None outside a kernel shell.
py::object current_parent_header(Call& c, py::handle shell);
// The parent header under which a pool callback running on this thread
// publishes (the header of the cell that started its run), or None.
py::object callback_parent_header(Call& c);
// Shows a warning about a run of the component in the cell whose header is
// `parent` (None: the cell that runs now): as standard-error text of that cell
// when the component's output goes to the notebook, else as a warning of the
// module's logger.
void warn_in_cell(Call& c, py::handle self, py::handle parent, py::handle text);

// --- pool runs (tamrel_pool.cpp) --------------------------------------------

// A run's output through a display router of this process: `router` is the
// router of this process that receives on the run's port, or None; `run` is
// passed to the worker: {"id", "parent_header", "end_wait"} for a receiving
// router, {"connect": False} for a router of this process that does not
// receive, None otherwise.
struct OutputRun {
  py::object router = py::none();
  py::object run = py::none();
};

// Registers a local run with the display router on `iopub_port`, if one of
// this process receives there.
OutputRun expect_output(Call& c, py::handle self, py::handle iopub_port);

// Submits `func(*args)` to the pool for the component `self` and watches the
// worker that runs it; returns the pool's pending result. The run completes
// (its callbacks run) only once `output`'s router has shown its output.
py::object submit_to_pool(Call& c, py::handle self, py::handle pool, py::handle func, py::tuple args,
                          const OutputRun& output);
// Module-level names of the pool runs.
void define_pool_runs(ostrel::Module& m);

}  // namespace tamrel
