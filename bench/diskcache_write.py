"""Disk cache: writing NumPy outputs (500 MB by default) through the component,
in process and by the forked writer, against storing the same objects directly
with diskcache; the time the forked write call takes to return control; and a
small write (one 1 MB array) against `Cache.set` of it into a fresh store.

The component runs in an in-process IPython InteractiveShell (the write path
does not involve the kernel's channels). Its cell makes ten float64 arrays;
`write_diskcache` stores them, with the run's other results, in a fresh cache
directory. The baseline stores the same arrays, and the same small results,
with diskcache alone (`Cache.set` in a main cache and a sub-cache, as the
component lays them out). Each variant writes to a fresh directory on the same
file system; directories are removed outside the timed region. Medians of
alternating repetitions. The small write stores the component's cache (two
stores, as the component lays them out, every value checked) where diskcache
alone makes one store with its default settings and sets the array.

    python bench/diskcache_write.py [--quick] [--size-mb MB] [--reps N] [--profile]
"""

import gc
import os
import shutil
import tempfile
import time

from _common import Report, arg_parser, fmt_time, median, profiled, ratio

ARRAYS = 10


def make_component(size_mb: int):
    from IPython.core.interactiveshell import InteractiveShell

    from ostrel_core.components import OstrelComponentCodeCell
    from ostrel_core.misc.models import OstrelComponentMetadataModel

    shell = InteractiveShell.instance()
    per = size_mb * 1024 * 1024 // 8 // ARRAYS
    lines = ["import numpy as np", "rng = np.random.default_rng(0)"]
    lines += [f"a{i} = rng.random({per})" for i in range(ARRAYS)]
    lines.append("a0.nbytes * 0")
    meta = OstrelComponentMetadataModel(componentType="CodeCell", diskcache=True)
    comp = OstrelComponentCodeCell("bench-diskcache", "diskcache", "\n".join(lines), meta, shell)
    comp.execute(send_to_front=False)
    assert str(comp.status).endswith("SUCCESSFUL"), comp.exception_msg
    return comp


def make_small_component():
    """A component whose run made one 1 MB array."""
    from IPython.core.interactiveshell import InteractiveShell

    from ostrel_core.components import OstrelComponentCodeCell
    from ostrel_core.misc.models import OstrelComponentMetadataModel

    code = f"import numpy as np\nsmall = np.random.default_rng(1).random({2 ** 20 // 8})"
    meta = OstrelComponentMetadataModel(componentType="CodeCell", diskcache=True)
    comp = OstrelComponentCodeCell("bench-diskcache-small", "small", code, meta, InteractiveShell.instance())
    comp.execute(send_to_front=False)
    assert str(comp.status).endswith("SUCCESSFUL"), comp.exception_msg
    return comp


def write_direct(comp, directory: str) -> None:
    """The same objects stored with diskcache alone, laid out as the component lays them out."""
    import diskcache

    with diskcache.Cache(directory=directory) as main:
        main.set(key="status", value="UPDATING")
        main.set(key="identifier", value=comp._id)
        main.set(key="code", value=comp._cell_code)
        main.set(key="module_statements", value=comp._module_statements)
        main.set(key="last_output", value=comp._last_output)
        with diskcache.Cache(directory=os.path.join(directory, "non_module_outputs")) as sub:
            for name, obj in comp._non_module_outputs.items():
                sub.set(key=name, value=obj)
        main.set(key="captured", value=comp._captured)
        main.set(key="outputs_summary", value=comp._outputs_summary)
        main.set(key="status", value="CACHED")


def main() -> None:
    parser = arg_parser(__doc__, "50 MB, 3 repetitions", profile_help="profile one in-process component write")
    parser.add_argument("--size-mb", type=int, default=None)
    args = parser.parse_args()
    size = args.size_mb or (50 if args.quick else 500)
    reps = args.reps or (3 if args.quick else 6)

    report = Report("diskcache", f"Disk cache: {size} MB of NumPy outputs, component vs diskcache alone")
    comp = make_component(size)
    total = sum(a.nbytes for a in comp._non_module_outputs.values() if hasattr(a, "nbytes"))
    print(f"  outputs: {len(comp._non_module_outputs)} objects, {total / 2**20:.0f} MiB of arrays; "
          f"component in an in-process InteractiveShell", flush=True)
    root = tempfile.mkdtemp(prefix="bench-diskcache-", dir=os.environ.get("BENCH_TMPDIR"))
    direct_t, inproc_t, forked_ret, forked_total = [], [], [], []
    counter = [0]

    def fresh() -> str:
        counter[0] += 1
        return os.path.join(root, f"w{counter[0]}")

    def cleanup(path: str) -> None:
        shutil.rmtree(path, ignore_errors=True)

    def timed_write(write, into) -> None:
        """Times write(directory) into a fresh directory, removed afterwards."""
        d = fresh()
        t0 = time.perf_counter()
        write(d)
        into.append(time.perf_counter() - t0)
        cleanup(d)

    def cached(component) -> None:
        assert str(component.diskcache_status).endswith("CACHED"), component.diskcache_status

    try:
        # One warm-up of each path (imports, first-touch of the store's code).
        for fn in (lambda d: write_direct(comp, d), lambda d: comp.write_diskcache(d)):
            d = fresh()
            fn(d)
            cleanup(d)

        def run_direct() -> None:
            timed_write(lambda d: write_direct(comp, d), direct_t)

        def run_inproc() -> None:
            timed_write(lambda d: (comp.write_diskcache(d), cached(comp)), inproc_t)

        def run_forked() -> None:
            d = fresh()
            t0 = time.perf_counter()
            proc = comp.write_diskcache(d, True)
            t1 = time.perf_counter()
            comp.join_diskcache_task()
            t2 = time.perf_counter()
            assert proc is not None
            cached(comp)
            forked_ret.append(t1 - t0)
            forked_total.append(t2 - t0)
            cleanup(d)

        variants = [run_direct, run_inproc, run_forked]
        for rep in range(reps):
            # Rotate the order so that no variant always follows the same one.
            for fn in variants[rep % 3:] + variants[:rep % 3]:
                gc.collect()
                os.sync()
                fn()

        dt, it, fr, ft = median(direct_t), median(inproc_t), median(forked_ret), median(forked_total)
        print(f"  diskcache alone {fmt_time(dt)} ({total / 2**20 / dt:.0f} MiB/s), component in process "
              f"{fmt_time(it)}, forked: returns in {fmt_time(fr)}, written after {fmt_time(ft)}", flush=True)
        report.figure("in-process write: component / diskcache alone",
                      f"{ratio(it, dt):.3f}x ({fmt_time(it)} / {fmt_time(dt)})", "<= 1.1x", ratio(it, dt) <= 1.1)
        report.figure("forked write, until joined: component / diskcache alone",
                      f"{ratio(ft, dt):.3f}x ({fmt_time(ft)} / {fmt_time(dt)})", "<= 1.1x", ratio(ft, dt) <= 1.1)
        report.figure("forked write: time for write_diskcache to return",
                      f"{fmt_time(fr)} (max {fmt_time(max(forked_ret))})", "< 50 ms", fr < 0.050)
        if args.profile:
            d = fresh()
            text = profiled(lambda: comp.write_diskcache(d))
            cleanup(d)
            print(text, flush=True)

        # A small write: one 1 MB array, into a fresh directory each time.
        import diskcache

        small = make_small_component()
        array = small._non_module_outputs["small"]
        small_direct, small_inproc, small_forked = [], [], []

        def store_alone(d: str) -> None:
            with diskcache.Cache(directory=d) as store:
                store.set("small", array)

        def write_forked(d: str) -> None:
            small.write_diskcache(d, True)
            small.join_diskcache_task()
            cached(small)

        variants = [lambda: timed_write(store_alone, small_direct),
                    lambda: timed_write(lambda d: (small.write_diskcache(d), cached(small)), small_inproc),
                    lambda: timed_write(write_forked, small_forked)]
        for fn in variants:
            fn()  # warm-up
        small_direct.clear(), small_inproc.clear(), small_forked.clear()
        for rep in range(reps * 5):
            for fn in variants[rep % 3:] + variants[:rep % 3]:
                fn()
        sd, si, sf = median(small_direct), median(small_inproc), median(small_forked)
        print(f"  1 MB array: diskcache Cache.set into a fresh store {fmt_time(sd)}, component in process "
              f"{fmt_time(si)}, forked until joined {fmt_time(sf)}", flush=True)
        report.figure("1 MB write, in process: component / diskcache fresh store",
                      f"{ratio(si, sd):.3f}x ({fmt_time(si)} / {fmt_time(sd)})", "<= 1.5x", ratio(si, sd) <= 1.5)
        report.figure("1 MB write, forked until joined: component / diskcache fresh store",
                      f"{ratio(sf, sd):.3f}x ({fmt_time(sf)} / {fmt_time(sd)})")
        small._diskcache_dir = None
    finally:
        shutil.rmtree(root, ignore_errors=True)
        comp._diskcache_dir = None
    report.note(f"medians of {reps} repetitions in rotating order, fresh directory each; os.sync() between "
                "writes, none inside them (writes land in the page cache)")
    report.note(f"1 MB write: medians of {reps * 5} repetitions in rotating order, fresh directory each, no "
                "os.sync() between them")
    report.finish()


if __name__ == "__main__":
    main()
