// The output views of a component that fall back to its disk cache.
#include "tamrel_cache.hpp"

namespace tamrel {

namespace {

// One entry of the main store, checked to belong to the component's write.
py::object read_main_entry(Call& c, py::handle self, py::handle dir, const char* key) {
  // A fresh sentinel tells an absent key from an entry stored as None; `out` keeps it only when
  // the store has no such key.
  py::object missing = new_sentinel();
  py::object out = missing;
  auto read = [&](Reader& store, const Commit& commit) {
    out = store.get(py::str(key), missing, commit.main_check(key));
  };
  // When read_checked reports false, none is returned and `out` is never looked at.
  if (!read_checked(c, self, dir, read)) {
    return py::none();
  }
  if (out.is(missing)) {
    // A cache of the earlier form may lack an entry, which then reads as none.
    if (self.attr("_diskcache_generation").is_none()) return py::none();
    // Only a cache that carries a generation token is given up when an entry is missing:
    // stop_reading gets the missing key as its reason.
    stop_reading(c, self, dir, std::string("its entry '") + key + "' is missing");
    return py::none();
  }
  return out;
}

// Memory-first output view shared by module_statements, last_output and captured.
py::object output_view(Call& c, const char* memory_attr, const char* key, bool directory_from_property,
                       bool failed_too) {
  py::object self = c[0];
  py::object status = self.attr("status");
  py::object successful = member(c, "OstrelComponentStatus", "SUCCESSFUL");
  // With `failed_too` (the captured view only), a FAILED component is served as well as a
  // SUCCESSFUL one; every other status gives none. For example, RUNNING with failed_too gives
  // none, and FAILED without it also gives none.
  if (failed_too) {
    if (status.not_equal(successful) && status.not_equal(member(c, "OstrelComponentStatus", "FAILED"))) {
      return py::none();
    }
  } else if (status.not_equal(successful)) {
    return py::none();
  }
  // Memory comes first: a value held in the memory attribute is returned without any look at the
  // disk-cache status, so the disk is read only when that attribute is None.
  py::object value = self.attr(memory_attr);
  if (!value.is_none()) return value;
  py::object current = self.attr("diskcache_status");
  // Any disk status but CACHED (UPDATING, FAILED, UNCACHED) gives none rather than a read of a
  // cache that may be half written.
  if (!current.equal(disk_status(c, "CACHED"))) return py::none();
  // Through the diskcache_dir property the directory is None when use_diskcache is false; the
  // other views take the stored _diskcache_dir as it is.
  py::object dir = directory_from_property ? self.attr("diskcache_dir") : self.attr("_diskcache_dir");
  return read_main_entry(c, self, dir, key);
}

}  // namespace

// The `outputs` map: each module statement evaluated in this module's
// namespace, then the non-module objects.
py::object combine_outputs(Call& c, py::handle self, py::handle module_statements, py::handle non_module_outputs) {
  py::dict value;
  // Each statement sees, as `value` in its locals, the map built so far, so a later statement can
  // use an earlier one's result; an exception from eval propagates and no partial map is returned.
  if (truth(module_statements)) {
    py::dict globals = c.globals();
    py::object evaluate = c.g("eval");
    for (auto& item : ostrel::snapshot_items(module_statements)) {
      py::dict locals;
      locals["self"] = self;
      locals["module_statements"] = module_statements;
      locals["non_module_outputs"] = non_module_outputs;
      locals["sym"] = item.first;
      locals["stmt"] = item.second;
      locals["value"] = value;
      value[item.first] = evaluate(item.second, globals, locals);
    }
  }
  if (truth(non_module_outputs)) {
    // Written after the statements, a non-module object replaces a statement result under the same
    // key.
    for (auto& item : ostrel::snapshot_items(non_module_outputs)) value[item.first] = item.second;
  }
  // An empty map is reported as None, never as an empty dict.
  if (value.empty()) return py::none();
  return std::move(value);
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

py::object diskcache_dir_get(Call& c) {
  py::object self = c[0];
  if (!truth(self.attr("use_diskcache"))) return py::none();
  return self.attr("_diskcache_dir");
}

py::object diskcache_status_get(Call& c) {
  py::object self = c[0];
  py::object uncached = member(c, "OstrelDiskcacheStatus", "UNCACHED");
  // The stored _diskcache_status is reported only for a SUCCESSFUL component that uses the disk
  // cache and has a directory; any other case reads as UNCACHED.
  if (status_differs(c, self, "SUCCESSFUL")) return uncached;
  if (!truth(self.attr("use_diskcache"))) return uncached;
  if (self.attr("diskcache_dir").is_none()) return uncached;
  return self.attr("_diskcache_status");
}

py::object module_statements_get(Call& c) {
  return output_view(c, "_module_statements", "module_statements", true, false);
}

py::object last_output_get(Call& c) { return output_view(c, "_last_output", "last_output", false, false); }

// Only this view also serves a FAILED component, through failed_too.
py::object captured_get(Call& c) { return output_view(c, "_captured", "captured", false, true); }

py::object non_module_outputs_get(Call& c) {
  py::object self = c[0];
  if (status_differs(c, self, "SUCCESSFUL")) return py::none();
  py::object memory = self.attr("_non_module_outputs");
  if (!memory.is_none()) return memory;
  py::object current = self.attr("diskcache_status");
  if (!current.equal(disk_status(c, "CACHED"))) return py::none();
  py::object dir = self.attr("diskcache_dir");
  py::object token = self.attr("_diskcache_generation");
  py::dict out;
  Outputs outcome = Outputs::Complete;
  bool read = read_checked(c, self, dir, [&](Reader& store, const Commit& commit) {
    // A cache without a generation token has no commit of its own: its output names come from
    // legacy_names in place of the commit's list.
    if (token.is_none()) {
      Commit legacy;
      legacy.names = legacy_names(c, self, dir);
      outcome = read_outputs(c, dir, legacy, out, store);
    } else {
      outcome = read_outputs(c, dir, commit, out, store);
    }
  });
  if (!read) return py::none();
  // Changed means the outputs no longer match what this component wrote or loaded; any other
  // incomplete outcome means some outputs are missing.
  if (outcome != Outputs::Complete) {
    stop_reading(c, self, dir,
                 outcome == Outputs::Changed ? "it was cleared or rewritten since this component wrote or loaded it"
                                             : "some of its outputs are missing");
    return py::none();
  }
  if (out.empty()) return py::none();
  return std::move(out);
}

py::object outputs_get(Call& c) {
  py::object self = c[0];
  if (status_differs(c, self, "SUCCESSFUL")) return py::none();
  py::object cached = disk_status(c, "CACHED");
  py::object before = self.attr("diskcache_status");
  bool was_cached = before.equal(cached);
  py::object module_statements = self.attr("module_statements");
  py::object non_module_outputs = self.attr("non_module_outputs");
  // A cache that changed between the two reads was declined by the second:
  // what the first gave is not served alone.
  py::object after = self.attr("diskcache_status");
  // For example, CACHED before and UNCACHED after gives None instead of a map built from one
  // view's disk read and the other's nothing.
  if (was_cached && after.not_equal(cached)) return py::none();
  return combine_outputs(c, self, module_statements, non_module_outputs);
}

}  // namespace tamrel
