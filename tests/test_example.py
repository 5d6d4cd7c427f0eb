"""The example script's command line."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "run_example.py")


@pytest.mark.parametrize("where, reason", [("a-file", "not a folder"), ("a-file/sub", "Not a directory")])
def test_an_unusable_output_folder_fails_first_in_one_line(tmp_path, where, reason):
    (tmp_path / "a-file").write_text("")
    res = subprocess.run([sys.executable, SCRIPT, "--out", str(tmp_path / where)],
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 1 and res.stdout == ""
    assert res.stderr == f"run_example.py: error: --out {tmp_path / where}: {reason}\n"
