"""The README as a newcomer runs it: every Python code block, in order, and
the set-up of the tests themselves.

A code block is run when its fence is exactly ```python. An HTML comment on
the line above the fence (invisible in the rendered README) says how:

    <!-- readme-test: kernel -->              a cell of a real IPython kernel
    <!-- readme-test: kernel restart -->      the same, after a kernel restart
    <!-- readme-test: kernel raises NAME -->  a cell that must end with the
                                              exception NAME
    <!-- readme-test: skip -->                not run (say why in the text)

Without a comment the block is a script, run by this interpreter in a new
process. All blocks share one scratch working directory, and the kernel
blocks one kernel (its state carries over from block to block), so a block
may use the files and names of the blocks before it.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import ostrel_core
from kernel_harness import start_kernel

CHECKOUT = Path(__file__).resolve().parents[1]
MARKER = re.compile(r"^<!--\s*readme-test:\s*(.*?)\s*-->\s*$")
WORDS = {"kernel", "restart", "raises", "skip"}


def code_blocks(text):
    """The ```python blocks of a Markdown text: (line number, options, code)."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```python":
            i += 1
            continue
        start = i + 1
        previous = lines[i - 1] if i > 0 else ""
        marker = MARKER.match(previous.strip())
        words = marker.group(1).split() if marker else []
        end = start
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        assert end < len(lines), f"README.md line {start}: the code block has no closing fence"
        options = {"kernel": "kernel" in words, "restart": "restart" in words, "skip": "skip" in words}
        if "raises" in words:
            options["raises"] = words[words.index("raises") + 1]
        unknown = {w for w in words if w not in WORDS} - {options.get("raises")}
        assert not unknown, f"README.md line {start}: unknown readme-test words {sorted(unknown)}"
        blocks.append((start, options, "\n".join(lines[start:end]) + "\n"))
        i = end + 1
    return blocks


def test_code_blocks_are_found_with_their_markers():
    text = "\n".join([
        "```python", "a = 1", "```",
        "<!-- readme-test: kernel raises ValueError -->", "```python", "raise ValueError", "```",
        "```sh", "ls", "```",
        "<!-- readme-test: skip -->", "```python", "b", "```",
    ])
    assert code_blocks(text) == [
        (1, {"kernel": False, "restart": False, "skip": False}, "a = 1\n"),
        (5, {"kernel": True, "restart": False, "skip": False, "raises": "ValueError"}, "raise ValueError\n"),
        (12, {"kernel": False, "restart": False, "skip": True}, "b\n"),
    ]


def test_readme_code_blocks_run_as_written(tmp_path):
    blocks = code_blocks((CHECKOUT / "README.md").read_text())
    assert blocks, "no ```python block in README.md"
    package_root = os.path.dirname(ostrel_core.__path__[0])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    with start_kernel(str(tmp_path)) as kernel:
        for line, options, code in blocks:
            where = f"README.md line {line}"
            if options["skip"]:
                continue
            if not options["kernel"]:
                done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                                      capture_output=True, text=True, timeout=120)
                assert done.returncode == 0, f"{where}: the script failed\n{done.stderr}"
                continue
            if options["restart"]:
                kernel.manager.restart_kernel(now=False)
                kernel.client.wait_for_ready(timeout=60)
            reply, _ = kernel.run(code, timeout=120)
            content = reply["content"]
            trace = "\n".join(content.get("traceback", []))
            if "raises" in options:
                assert content["status"] == "error" and content["ename"] == options["raises"], (
                    f"{where}: expected {options['raises']}, got {content['status']} {content.get('ename')}\n{trace}")
            else:
                assert content["status"] == "ok", f"{where}: {content.get('ename')}: {content.get('evalue')}\n{trace}"


def test_pytest_from_a_checkout_without_an_in_place_build_says_what_to_do(tmp_path):
    (tmp_path / "ostrel_core" / "callbacks").mkdir(parents=True)
    (tmp_path / "ostrel_core" / "__init__.py").write_text("")
    (tmp_path / "ostrel_core" / "callbacks" / "__init__.py").write_text("")
    (tmp_path / "ostrel_core" / "callbacks" / "sorvath.cpp").write_text("OSTREL_MODULE(sorvath, body)\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "conftest.py").write_text((Path(__file__).parent / "conftest.py").read_text())
    (tmp_path / "tests" / "test_anything.py").write_text("import ostrel_core.callbacks.sorvath\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == pytest.ExitCode.USAGE_ERROR
    assert "(ostrel_core.callbacks.sorvath): run tools/dev-build, or run the tests from tests/ with the " \
           "environment's interpreter" in done.stdout + done.stderr
    assert "ModuleNotFoundError" not in done.stdout + done.stderr
