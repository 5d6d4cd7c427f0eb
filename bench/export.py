"""Export: the largest pipeline of these components that a workflow takes
(1 MiB as the Kubernetes API server stores it; the export refuses more),
exported to Argo Workflow YAML with `build_pipeline_yaml`. No target; side by
side:
- the time PyYAML alone takes to dump the same document (parsed back from the
  export), i.e. the share of the export that is YAML emission;
- the export of a quarter-size pipeline, to show how the time scales.

The pipeline is a layered DAG: each component has one or two parents, inputs,
outputs and an import; six parameters of several kinds; twenty requirement
lines. The image is given, so no interpreter version is looked up.

The largest pipeline is found by exporting (a bisection over 1..199
components); `--components N` exports N instead. The largest pipeline of
one-line cells (a chain, each cell `value_i = value_<i-1> + 1`, without
parameters or requirements) is found the same way and reported beside it.

    python bench/export.py [--quick] [--components N] [--reps N]
"""

import time

from _common import Report, arg_parser, fmt_time, median, ratio


def make_pipeline(n: int):
    from ostrel_core.misc.models import (
        OstrelComponentMetadataModel,
        OstrelComponentModel,
        OstrelParameterModel,
        OstrelPipelineModel,
    )

    comps = []
    for i in range(n):
        parents = []
        if i > 0:
            parents.append(i - 1)
        if i > 3 and i % 3 == 0:
            parents.append(i - 4)
        code = (f"import math\nvalue_{i} = " + (" + ".join(f"value_{p}" for p in parents) or "1")
                + f" * scale\nlabel_{i} = f'{{name}}-{i}'\nprint(label_{i}, math.sqrt(abs(value_{i})))")
        comps.append(OstrelComponentModel(
            identifier=f"c{i:04d}-0000-4000-8000-000000000000",
            name=f"step {i} ✓",
            code=code,
            parents=[{"id": f"c{p:04d}-0000-4000-8000-000000000000", "name": f"step {p} ✓"} for p in parents],
            inputs=[f"value_{p}" for p in parents],
            outputs=[f"value_{i}", f"label_{i}"],
            imports=["import math"],
            metadata=OstrelComponentMetadataModel(headerColor="#3366cc"),
            execution_status="successful",  # only components that ran are exported
        ))
    params = [
        OstrelParameterModel(name="scale", type="float", value="1.5"),
        OstrelParameterModel(name="name", type="str", value="run"),
        OstrelParameterModel(name="count", type="int", value="3"),
        OstrelParameterModel(name="flag", type="bool", value="True"),
        OstrelParameterModel(name="pair", type="tuple", value="(1, 'a')"),
        OstrelParameterModel(name="cfg", type="dict", value="{'k': [1, 2]}"),
    ]
    reqs = [f"package{i}=={i}.0" for i in range(20)]
    return OstrelPipelineModel(identifier="5b1c0e7a-bench-export", parameters=params, python_requirements=reqs,
                               graph={"components": list(reversed(comps))})


def make_one_line_pipeline(n: int):
    """A chain of one-line cells, without parameters or requirements."""
    from ostrel_core.misc.models import OstrelComponentModel, OstrelPipelineModel

    comps = []
    for i in range(n):
        parents = [{"id": f"c{i - 1:04d}-0000-4000-8000-000000000000", "name": f"step {i - 1}"}] if i else []
        comps.append(OstrelComponentModel(
            identifier=f"c{i:04d}-0000-4000-8000-000000000000",
            name=f"step {i}",
            code=f"value_{i} = value_{i - 1} + 1" if i else "value_0 = 1",
            parents=parents,
            inputs=[f"value_{j}" for j in range(i)],
            outputs=[f"value_{j}" for j in range(i + 1)],
            execution_status="successful",
        ))
    return OstrelPipelineModel(identifier="5b1c0e7a-bench-one-line", parameters=[], python_requirements=[],
                               graph={"components": comps})


def export_once(n: int, make=make_pipeline):
    from ostrel_core.misc.converters import build_pipeline_yaml

    pipeline = make(n)  # fresh model: the export sorts its components in place
    t0 = time.perf_counter()
    text = build_pipeline_yaml(pipeline, "python:3.11")
    return time.perf_counter() - t0, text


def refused_for_size(n: int, make) -> bool:
    try:
        export_once(n, make)
    except ValueError as error:
        if "as the Kubernetes API server stores it" not in str(error):
            raise
        return True
    return False


def largest_accepted(make=make_pipeline) -> int:
    """The most components of a kind that one workflow takes (Argo: at most 199)."""
    low, high = 1, 199  # low is accepted; everything above high is refused
    if refused_for_size(low, make):
        raise SystemExit("even one component is over the workflow size limit")
    while low < high:
        mid = (low + high + 1) // 2
        if refused_for_size(mid, make):
            high = mid - 1
        else:
            low = mid
    return low


def main() -> None:
    parser = arg_parser(__doc__, "2 repetitions")
    parser.add_argument("--components", type=int, default=None)
    args = parser.parse_args()
    largest = largest_accepted() if args.components is None else None
    largest_one_line = largest_accepted(make_one_line_pipeline) if args.components is None else None
    n = args.components or largest
    reps = args.reps or (2 if args.quick else 5)

    import yaml

    from ostrel_core.misc.converters import druvok

    report = Report("export", f"Export: {n}-component pipeline to Argo Workflow YAML")
    export_once(max(1, n // 20))  # warm-up
    _, text = export_once(n)
    doc = yaml.safe_load(text)
    tasks = doc["spec"]["templates"][-1]["dag"]["tasks"]
    assert doc["kind"] == "Workflow" and len(tasks) == n and len(doc["spec"]["templates"]) == n + 1

    def dump_once():
        t0 = time.perf_counter()
        yaml.dump(doc, sort_keys=False)
        return time.perf_counter() - t0

    # The three sides alternate, in rotating order, so that a drift in the
    # machine's speed reaches all of them alike.
    sides = [lambda: export_once(n)[0], lambda: export_once(max(1, n // 4))[0], dump_once]
    took = [[], [], []]
    for rep in range(reps):
        for k in range(3):
            side = (rep + k) % 3
            took[side].append(sides[side]())
    t_full, t_quarter, t_dump = (median(t) for t in took)
    report.figure(f"build_pipeline_yaml, {n} components", f"{fmt_time(t_full)} ({fmt_time(t_full / n)} each)")
    if largest is not None:
        report.figure("largest pipeline the export takes", f"{largest} components ({largest + 1} are refused)")
        report.figure("largest pipeline of one-line cells the export takes",
                      f"{largest_one_line} components ({largest_one_line + 1} are refused)")
    stored = druvok._stored_json_size(doc)
    report.figure("document size", f"{len(text) / 1024:.0f} KiB of YAML, {text.count(chr(10)):,} lines; "
                                   f"{stored / 1024:.0f} KiB as the API server stores it (limit 1024 KiB)")
    report.figure("export / yaml.dump of the same document",
                  f"{ratio(t_full, t_dump):.2f}x ({fmt_time(t_full)} / {fmt_time(t_dump)})")
    report.figure(f"scaling: {n} / {max(1, n // 4)} components",
                  f"{ratio(t_full, t_quarter):.2f}x (linear = {n / max(1, n // 4):.0f}x)")
    report.note(f"medians of {reps} runs of each side, interleaved; document parsed back with yaml.safe_load and checked "
                f"({n} tasks, {n} component templates + the DAG template)")
    report.finish()


if __name__ == "__main__":
    main()
