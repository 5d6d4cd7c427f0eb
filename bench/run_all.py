"""Run every benchmark, one after the other, each in its own process, and
(with --write) record the figures and the machine in bench/README.md.

    python bench/run_all.py [--quick] [--write] [--only NAME ...]

Options after `--` go to every benchmark (for example `-- --reps 5`).
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import time

from _common import RESULT_PREFIX, ROOT, machine_info

HERE = os.path.dirname(os.path.abspath(__file__))
BENCHMARKS = [
    ("run_overhead", "run_overhead.py"),
    ("capture", "capture.py"),
    ("router", "router.py"),
    ("diskcache", "diskcache_write.py"),
    ("diskcache_restore", "diskcache_restore.py"),
    ("callback", "callback_post.py"),
    ("optimizer", "optimizer.py"),
    ("export", "export.py"),
]
BEGIN = "<!-- BEGIN latest run (written by bench/run_all.py --write) -->"
END = "<!-- END latest run -->"


def run_one(name: str, script: str, extra) -> dict:
    cmd = [sys.executable, os.path.join(HERE, script)] + list(extra)
    print(f"\n$ {' '.join(os.path.relpath(c, ROOT) if c.startswith(ROOT) else c for c in cmd)}", flush=True)
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    result = None
    assert proc.stdout is not None
    for line in proc.stdout:
        if line.startswith(RESULT_PREFIX):
            result = json.loads(line[len(RESULT_PREFIX):])
        else:
            print(line, end="", flush=True)
    code = proc.wait()
    took = time.perf_counter() - start
    if result is None:
        result = {"name": name, "title": name, "figures": [], "notes": []}
    result["exit_code"] = code
    result["seconds"] = took
    print(f"  ({name}: {took:.0f} s, exit code {code})", flush=True)
    return result


def render(results, info, quick: bool, args_text: str, kept=()) -> str:
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [BEGIN, "", f"Run of {now}: `python bench/run_all.py{args_text}`"
             + (" (quick sizes)" if quick else ""), "", "Machine:", ""]
    lines.append(f"- nproc: {info['nproc']}; CPU: {info['cpu']}; memory: {info['memory']}; "
                 f"Linux {info['kernel']}")
    lines.append(f"- Python {info['python']}")
    pkgs = ", ".join(f"{k} {info[k]}" for k in info if k not in ("nproc", "cpu", "memory", "kernel", "python"))
    lines.append(f"- {pkgs}")
    lines.append("")
    for r in results:
        status = "" if r["exit_code"] == 0 else f" — FAILED (exit code {r['exit_code']})"
        lines.append(f"### {r['title']}{status}")
        lines.append("")
        lines.append("| figure | value | target | |")
        lines.append("|---|---|---|---|")
        for f in r["figures"]:
            value = f["value"].replace("|", "\\|")
            lines.append(f"| {f['label'].replace('|', '/')} | {value} | {f['target'] or ''} | {f['verdict'] or ''} |")
        for note in r["notes"]:
            lines.append(f"\n_{note}_")
        lines.append(f"\n({r['seconds']:.0f} s)")
        lines.append("")
    for section in kept:
        lines.append(section.rstrip("\n"))
        lines.append("")
    lines.append(END)
    return "\n".join(lines)


def earlier_sections(skip_titles) -> list:
    """The sections of the recorded run whose benchmarks are not run again
    (with --only), each marked with the run it comes from."""
    path = os.path.join(HERE, "README.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        return []
    block = text.split(BEGIN, 1)[1].split(END, 1)[0]
    head, *parts = block.split("\n### ")
    run_line = next((line for line in head.splitlines() if line.startswith("Run of ")), "")
    kept = []
    for part in parts:
        title = part.split("\n", 1)[0].split(" — FAILED", 1)[0]
        if title in skip_titles:
            continue
        section = "### " + part.rstrip("\n")
        if run_line and "_this section" not in section:
            section += f"\n\n_this section is from the earlier run: {run_line[len('Run of '):].rstrip(':')}_"
        kept.append(section)
    return kept


def write_readme(block: str) -> None:
    path = os.path.join(HERE, "README.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        text = head + block + tail
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"\nfigures written to {os.path.relpath(path, ROOT)}")


def main() -> None:
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        i = argv.index("--")
        argv, extra = argv[:i], argv[i + 1:]
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="pass --quick to every benchmark")
    parser.add_argument("--write", action="store_true", help="record the figures in bench/README.md")
    parser.add_argument("--only", nargs="+", choices=[n for n, _ in BENCHMARKS], help="run only these")
    args = parser.parse_args(argv)
    if args.quick:
        extra = ["--quick"] + extra
    info = machine_info()
    print("machine: " + "; ".join(f"{k} {v}" for k, v in info.items()), flush=True)
    results = [run_one(name, script, extra) for name, script in BENCHMARKS if not args.only or name in args.only]
    print("\n== Summary ==")
    for r in results:
        for f in r["figures"]:
            if f["verdict"]:
                print(f"  {f['verdict']:<4}  {r['name']:<12} {f['label']}: {f['value']} (target {f['target']})")
        if r["exit_code"] != 0:
            print(f"  FAIL  {r['name']:<12} exited with code {r['exit_code']}")
    if args.write:
        args_text = "".join(" " + a for a in sys.argv[1:])
        kept = earlier_sections({r["title"] for r in results}) if args.only else []
        write_readme(render(results, info, args.quick, args_text, kept))
    sys.exit(1 if any(r["exit_code"] for r in results) else 0)


if __name__ == "__main__":
    main()
