"""Disk cache: restoring a large NumPy output (100 MB and 200 MB by default)
through the component, against reading the same value with diskcache alone
(`Cache.get`) and with `pickle.load` of its value file.

The component runs in an in-process IPython InteractiveShell. Its cell makes
one float64 array; `write_diskcache` stores it, with the run's other results,
once per size. A restore is `load_diskcache` on a new component of the same
cell: it reads the cache back, checks every value against its checksum and
puts the outputs into the shell's namespace. The baseline opens the same
sub-store with `diskcache.Cache`, gets the array and closes the store; the
reference reads the array's value file with `pickle.load`. The files are in
the page cache (every variant reads them repeatedly); the arrays read are
dropped between repetitions. Medians of alternating repetitions.

    python bench/diskcache_restore.py [--quick] [--size-mb MB ...] [--reps N] [--profile]
"""

import gc
import glob
import os
import pickle
import shutil
import tempfile
import time

from _common import Report, arg_parser, fmt_time, median, profiled, ratio


def make_component(shell, size_mb: int):
    from ostrel_core.components import OstrelComponentCodeCell
    from ostrel_core.misc.models import OstrelComponentMetadataModel

    code = f"import numpy as np\narr = np.random.default_rng(0).random({size_mb * 1024 * 1024 // 8})\narr.nbytes"
    meta = OstrelComponentMetadataModel(componentType="CodeCell", diskcache=True)
    comp = OstrelComponentCodeCell(f"bench-restore-{size_mb}", "restore", code, meta, shell)
    comp.execute(send_to_front=False)
    assert str(comp.status).endswith("SUCCESSFUL"), comp.exception_msg
    return comp


def main() -> None:
    parser = arg_parser(__doc__, "50 MB and 100 MB, 3 repetitions", profile_help="profile one component restore")
    parser.add_argument("--size-mb", type=int, nargs="+", default=None)
    args = parser.parse_args()
    sizes = args.size_mb or ([50, 100] if args.quick else [100, 200])
    reps = args.reps or (3 if args.quick else 7)

    import diskcache
    from IPython.core.interactiveshell import InteractiveShell

    from ostrel_core.components import OstrelComponentCodeCell

    shell = InteractiveShell.instance()
    report = Report("diskcache_restore", "Disk cache: restoring a NumPy output, component vs diskcache alone")
    root = tempfile.mkdtemp(prefix="bench-restore-", dir=os.environ.get("BENCH_TMPDIR"))
    try:
        for size in sizes:
            writer = make_component(shell, size)
            directory = os.path.join(root, f"r{size}")
            writer.write_diskcache(directory)
            assert str(writer.diskcache_status).endswith("CACHED"), writer.diskcache_status
            identifier, code, metadata = writer.id, writer.cell_code, writer._metadata
            sub = os.path.join(directory, "non_module_outputs")
            (value_file,) = glob.glob(os.path.join(sub, "*", "*", "*.val"))
            writer.clear_memory_cache()
            writer._diskcache_dir = None  # the directory stays for the readers
            del writer
            shell.user_ns.pop("arr", None)
            gc.collect()

            def restore():
                comp = OstrelComponentCodeCell(identifier, "restore", code, metadata, shell)
                t0 = time.perf_counter()
                assert comp.load_diskcache(directory)
                took = time.perf_counter() - t0
                assert shell.user_ns["arr"].nbytes == size * 1024 * 1024
                comp._diskcache_dir = None
                return took

            def direct():
                t0 = time.perf_counter()
                with diskcache.Cache(directory=sub) as c:
                    value = c.get("arr")
                took = time.perf_counter() - t0
                assert value.nbytes == size * 1024 * 1024
                return took

            def load():
                t0 = time.perf_counter()
                with open(value_file, "rb") as f:
                    value = pickle.load(f)
                took = time.perf_counter() - t0
                assert value.nbytes == size * 1024 * 1024
                return took

            times = {"restore": [], "direct": [], "load": []}
            variants = [("restore", restore), ("direct", direct), ("load", load)]
            for fn in (restore, direct, load):  # warm-up: the page cache, imports
                fn()
                shell.user_ns.pop("arr", None)
                gc.collect()
            for rep in range(reps):
                for name, fn in variants[rep % 3:] + variants[:rep % 3]:
                    times[name].append(fn())
                    shell.user_ns.pop("arr", None)
                    gc.collect()
            rt, dt, lt = median(times["restore"]), median(times["direct"]), median(times["load"])
            print(f"  {size} MB: component restore {fmt_time(rt)}, diskcache get {fmt_time(dt)}, "
                  f"pickle.load {fmt_time(lt)}", flush=True)
            report.figure(f"{size} MB restore: component / diskcache Cache.get",
                          f"{ratio(rt, dt):.3f}x ({fmt_time(rt)} / {fmt_time(dt)})", "<= 1.3x", ratio(rt, dt) <= 1.3)
            report.figure(f"{size} MB restore: component / pickle.load of the value file",
                          f"{ratio(rt, lt):.3f}x ({fmt_time(rt)} / {fmt_time(lt)})")
            if args.profile:
                print(profiled(restore), flush=True)
                shell.user_ns.pop("arr", None)
            shutil.rmtree(directory, ignore_errors=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    report.note(f"medians of {reps} repetitions in rotating order; value files in the page cache; a restore is "
                "load_diskcache of a new component (every value checked, outputs put into the namespace); "
                "diskcache's side opens the sub-store, gets the array and closes the store")
    report.finish()


if __name__ == "__main__":
    main()
