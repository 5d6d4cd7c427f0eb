"""OstrelPipelineError: picking the user's part of IPython tracebacks."""

import sys
from types import SimpleNamespace

import pytest
from colorama import Fore, Style

from ostrel_core.misc import error as error_mod
from ostrel_core.misc.error import OstrelPipelineError

CELL_ID = "0f3c2a8e-5d1b-4c7e-9a61-2b8d4e6f1a30"
BEGIN = f"# BEGIN code cell on {CELL_ID}"
END = f"# END code cell on {CELL_ID}"
DIRECT = "\nThe above exception was the direct cause of the following exception:\n"
DURING = "\nDuring handling of the above exception, another exception occurred:\n"
MARK = Fore.GREEN + "---> --     " + Style.RESET_ALL


class Node:
    """A failed node that accepts its exception message lines."""

    def __init__(self, last_expr=None):
        self.last_expr = last_expr
        self.exception_msg = None


class ReadOnlyNode:
    """A failed node whose message can only be read, like the code-cell component."""

    last_expr = "1/0"

    @property
    def exception_msg(self):
        return ["original"]


# ---------------------------------------------------------------------------
# A runtime shaped like the real one: the cell code wrapped in generated code
# with marker comments, run through a fixed chain of runtime frames.
# ---------------------------------------------------------------------------


class Job:
    def __init__(self, shell, cell_code, last_expr=None, number=900):
        self.code = f"parent_value = 1\n{BEGIN}\n{cell_code}\n{END}\n"
        self.filename = shell.compile.cache(self.code, number)
        self.last_expr = last_expr
        self.ns = {}


def _step1(job):
    return _step2(job)


def _step2(job):
    return _step3(job)


def _step3(job):
    return _step4(job)


def _step4(job):
    return _step5(job)


def _step5(job):
    exec(compile(job.code, job.filename, "exec"), job.ns)
    if job.last_expr is not None:
        return eval(job.last_expr, job.ns)
    return None


def run_pipeline(job, node, shell):
    """Run the job as the pipeline runner does and raise the pipeline error."""
    try:
        # The last expression is evaluated one frame closer to the runner.
        if job.last_expr is not None:
            _step2(job)
        else:
            _step1(job)
    except Exception as exc:
        raise OstrelPipelineError("pipeline failed", failed_node=node, ipython_shell=shell) from exc


def render_real(shell, job, node):
    """Render as the shell does, while the pipeline error is being handled."""
    try:
        run_pipeline(job, node, shell)
    except OstrelPipelineError as err:
        stb = shell.InteractiveTB.structured_traceback(*sys.exc_info())
        return err, stb, err._render_traceback_()
    raise AssertionError("the job did not fail")


def strip_ansi(text):
    import re

    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def test_real_usual_case_keeps_only_user_frames(shell):
    node = Node()
    err, stb, lines = render_real(shell, Job(shell, "1/0"), node)
    direct = stb.index(DIRECT)
    # rule + header, then the user's frame and message up to the separator, then the last entry
    assert len(lines) == 2 + (direct + 1 - 8) + 1
    assert lines[:2] == stb[:2]
    assert lines[-1] == stb[-1] and "pipeline failed" in lines[-1]
    text = strip_ansi("\n".join(lines))
    for runtime_name in ("run_pipeline", "_step1", "_step5"):
        assert runtime_name not in text
    assert "ZeroDivisionError" in text and "1/0" in text
    assert "parent_value" not in text and "BEGIN code cell" not in text and "END code cell" not in text
    user_frame = strip_ansi(lines[2]).split("\n")
    assert user_frame[0].startswith("Cell In[900], line 3")
    assert [line.strip() for line in user_frame[1:]] == ["----> 3 1/0", ""]
    # stored, handed to the node, and returned at once afterwards
    assert err.picked_stb is lines and node.exception_msg is lines
    assert err._render_traceback_() is lines


def test_real_during_handling_keeps_the_earlier_exception(shell):
    cell = "try:\n    {}['missing']\nexcept KeyError:\n    1/0"
    err, stb, lines = render_real(shell, Job(shell, cell, number=901), Node())
    during = len(stb) - 1 - stb[::-1].index(DURING)
    assert lines[: during + 2] == stb[: during + 2]
    text = strip_ansi("\n".join(lines))
    assert "KeyError" in text and "During handling" in text and "ZeroDivisionError" in text
    assert "_step" not in text and "run_pipeline" not in text
    assert "BEGIN code cell" not in text and "END code cell" not in text


def test_real_last_expression_is_marked(shell):
    node = Node(last_expr="1/0")
    err, stb, lines = render_real(shell, Job(shell, "a = 1", last_expr="1/0", number=902), node)
    assert lines[:2] == stb[:2]
    marked = lines[2]
    assert marked == stb[7] + MARK + "1/0\n"
    assert "<string>" in strip_ansi(marked)
    text = strip_ansi("\n".join(lines))
    assert "_step" not in text and "run_pipeline" not in text
    assert node.exception_msg is lines


def test_real_syntax_error_cause(shell):
    node = Node()
    job = Job(shell, "x = (1,", number=903)
    try:
        try:
            _step1(job)
        except Exception as exc:
            raise OstrelPipelineError(failed_node=node, ipython_shell=shell) from exc
    except OstrelPipelineError as err:
        cause = err.__cause__
        lines = err._render_traceback_()
    assert isinstance(cause, SyntaxError)
    assert cause.msg.endswith("\n -> " + Fore.RED + str(cause.text))
    text = strip_ansi("\n".join(lines))
    assert "SyntaxError" in text
    assert "_step" not in text
    assert node.exception_msg is lines


def test_shown_by_the_shell(shell, capsys):
    node = Node()
    shell.user_ns.update(run_pipeline=run_pipeline, job=Job(shell, "1/0", number=904), node=node, sh=shell)
    result = shell.run_cell("run_pipeline(job, node, sh)", store_history=False)
    assert isinstance(result.error_in_exec, OstrelPipelineError)
    shown = strip_ansi(capsys.readouterr().out)
    assert "ZeroDivisionError" in shown and "pipeline failed" in shown
    assert "_step" not in shown and "BEGIN code cell" not in shown
    assert node.exception_msg == result.error_in_exec.picked_stb


@pytest.mark.parametrize("node", [ReadOnlyNode(), None], ids=["read-only message", "no node"])
def test_node_refusing_the_lines_still_renders(shell, node):
    job = Job(shell, "1/0", number=905)
    try:
        run_pipeline(job, node, shell)
    except OstrelPipelineError as exc:
        err = exc
        lines = err._render_traceback_()
    assert lines and lines is err.picked_stb
    assert "ZeroDivisionError" in strip_ansi("\n".join(lines))
    if node is not None:
        assert node.exception_msg == ["original"]


# ---------------------------------------------------------------------------
# Hand-made tracebacks
# ---------------------------------------------------------------------------


class FakeTB:
    def __init__(self, stb):
        self.stb = stb
        self.calls = 0

    def structured_traceback(self, etype, value, tb):
        self.calls += 1
        assert isinstance(value, OstrelPipelineError)
        return list(self.stb) if isinstance(self.stb, list) else self.stb


def fake_shell(stb):
    return SimpleNamespace(InteractiveTB=FakeTB(stb))


def render(stb, cause=None, node=None, **kwargs):
    shell = fake_shell(stb)
    err = OstrelPipelineError(failed_node=node or Node(), ipython_shell=shell, **kwargs)
    try:
        raise err from (cause if cause is not None else ZeroDivisionError("x"))
    except OstrelPipelineError:
        return err, err._render_traceback_()


def runtime(n):
    return [f"runtime frame {i}\n" for i in range(n)]


HEAD = ["rule", "header"]
USER = ["user frame\n", "ZeroDivisionError: x"]
TAIL = ["error header", "raise frame\n", "OstrelPipelineError: last"]


def test_hand_made_usual_case_drops_six_runtime_entries():
    stb = HEAD + runtime(6) + USER + [DIRECT] + TAIL
    err, lines = render(stb)
    assert lines == HEAD + USER + [DIRECT, TAIL[-1]]


def test_hand_made_usual_case_for_a_py_module_drops_five(monkeypatch):
    monkeypatch.setattr(error_mod, "__file__", "/somewhere/error.PY")
    compiled_like = HEAD + runtime(5) + USER + [DIRECT] + TAIL
    _, lines = render(compiled_like)
    assert lines == HEAD + USER + [DIRECT, TAIL[-1]]
    monkeypatch.setattr(error_mod, "__file__", "/somewhere/error.so")
    _, lines = render(compiled_like)
    assert lines == HEAD + USER[1:] + [DIRECT, TAIL[-1]]


def test_hand_made_separators():
    earlier = ["earlier frame\n", "KeyError: 'a'", DURING, "header 2", "again\n", "ValueError: b", DURING, "header 3"]
    stb = HEAD + earlier + runtime(6) + USER + [DIRECT] + ["other", DIRECT] + TAIL
    _, lines = render(stb)
    # the last during-handling separator counts for the head, the first direct cause ends the body
    assert lines == HEAD + earlier + USER + [DIRECT, TAIL[-1]]


def test_hand_made_body_empty_when_start_lies_beyond_direct_cause():
    stb = HEAD + [DIRECT] + runtime(8) + TAIL
    _, lines = render(stb)
    assert lines == HEAD + [TAIL[-1]]


@pytest.mark.parametrize(
    "clash",
    [
        "ValueError: 'Component a' share the same 'symbol x' with the other, but different",
        "'pkg/mod.py' is version 1, which differs from 'pkg.'",
    ],
)
def test_hand_made_name_clash_is_unfiltered(clash):
    user = [f"frame\n  1 {BEGIN}\n  2 x\n", clash]
    # the clash may stand anywhere, even among the runtime's frames
    stb = HEAD + [f"runtime {clash}"] + user + [DIRECT] + TAIL
    _, lines = render(stb)
    assert lines == HEAD + user + [DIRECT, TAIL[-1]]


def test_hand_made_syntax_error_wins_and_msg_extended_each_render():
    clash = "E: 'Component a' share the same 'symbol x' with the other, but different"
    stb = HEAD + runtime(6) + [f"f\n  1 {BEGIN}\n"] + [clash, DIRECT] + TAIL
    cause = SyntaxError("invalid syntax", ("<cell>", 1, 3, "x = (1,\n"))
    _, lines = render(stb, cause=cause)
    assert lines == HEAD + [f"f\n  1 {BEGIN}\n", clash, DIRECT, TAIL[-1]]
    assert cause.msg == "invalid syntax\n -> " + Fore.RED + "x = (1,\n"


def test_hand_made_syntax_error_without_text_is_usual():
    cause = SyntaxError("bad")
    stb = HEAD + runtime(6) + USER + [DIRECT] + TAIL
    _, lines = render(stb, cause=cause)
    assert lines == HEAD + USER + [DIRECT, TAIL[-1]]
    assert cause.msg == "bad"


@pytest.mark.parametrize(
    "frame",
    ["  File \"<string>\", line 1, in <module>\n    1/0\n", "File \x1b[0;32m<string>:1\x1b[0m\n"],
    ids=["first form", "second form"],
)
def test_hand_made_last_expression(frame):
    stb = HEAD + runtime(5) + [frame, "ZeroDivisionError"] + [DIRECT] + TAIL
    node = Node(last_expr=["not", "text"])
    _, lines = render(stb, node=node)
    assert lines == HEAD + [frame + MARK + "['not', 'text']\n", "ZeroDivisionError", DIRECT, TAIL[-1]]


def test_hand_made_last_expression_needs_entry_start():
    frame = "x File <string>:1\n"  # not at the start: usual case, frame dropped
    stb = HEAD + runtime(5) + [frame] + USER + [DIRECT] + TAIL
    _, lines = render(stb)
    assert lines == HEAD + USER + [DIRECT, TAIL[-1]]


def test_no_shell_returns_new_empty_lists_and_extends_syntax_msg():
    cause = SyntaxError("bad", ("<cell>", 1, 1, "oops"))
    err = OstrelPipelineError()
    results = []
    for _ in range(2):
        try:
            raise err from cause
        except OstrelPipelineError:
            results.append(err._render_traceback_())
    assert results == [[], []] and results[0] is not results[1]
    assert err.picked_stb == [] and err.picked_stb is not results[0]
    suffix = "\n -> " + Fore.RED + "oops"
    assert cause.msg == "bad" + suffix + suffix


def test_picked_stb_given_is_returned_without_consulting_anything():
    given = ["a", "b"]
    shell = fake_shell(["unused"])
    cause = SyntaxError("bad", ("<cell>", 1, 1, "oops"))
    err = OstrelPipelineError(picked_stb=given, ipython_shell=shell)
    err.__cause__ = cause
    assert err._render_traceback_() is given  # no exception being handled either
    assert shell.InteractiveTB.calls == 0 and cause.msg == "bad"


@pytest.mark.parametrize(
    "stb, exc, match",
    [
        (HEAD + runtime(6) + USER + TAIL, ValueError, None),  # raised without a direct cause entry
        (tuple(HEAD + [DIRECT] + TAIL), TypeError, "^Expected list, got tuple$"),
        (HEAD + [DIRECT, "last"], IndexError, None),  # too short for the last-expression test
    ],
)
def test_render_failures_store_nothing(stb, exc, match):
    shell = fake_shell(stb)
    err = OstrelPipelineError(ipython_shell=shell)
    with pytest.raises(exc, match=match):
        try:
            raise err from ZeroDivisionError()
        except OstrelPipelineError:
            err._render_traceback_()
    assert err.picked_stb == []


def test_render_outside_exception_handling_raises_attribute_error():
    err = OstrelPipelineError(ipython_shell=fake_shell(HEAD))
    assert sys.exc_info() == (None, None, None)
    with pytest.raises(AttributeError):
        err._render_traceback_()


def test_replaced_picked_stb_must_be_a_list():
    err = OstrelPipelineError()
    err.picked_stb = ("a",)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        err._render_traceback_()


def test_constructor():
    given = ["line"]
    shell = fake_shell([])
    node = Node()
    err = OstrelPipelineError("a", 2, failed_node=node, picked_stb=given, ipython_shell=shell)
    assert err.args == ("a", 2) and str(err) == "('a', 2)"
    assert err.failed_node is node and err.picked_stb is given and err._ipython_shell is shell
    empty = []
    err = OstrelPipelineError(picked_stb=empty)
    assert err.picked_stb == [] and err.picked_stb is not empty
    assert err.failed_node is None and err._ipython_shell is None and err.args == ()
    for bad in ("text", ("a",), type("L", (list,), {})(["a"])):
        with pytest.raises(TypeError, match="picked_stb.*list.*NoneType"):
            OstrelPipelineError(picked_stb=bad)
    node = Node()
    err = OstrelPipelineError(node)  # the three keywords are keyword-only
    assert err.args == (node,) and err.failed_node is None
    with pytest.raises(TypeError):
        OstrelPipelineError(unknown=1)


@pytest.mark.parametrize(
    "entry, expected",
    [
        (f"Cell In[1], line 4\n  1 x = 1\n  2 {BEGIN}\n----> 3 1/0\n  4 {END}\n  5 tail\n",
         "Cell In[1], line 4\n----> 3 1/0\n  5 tail\n"),
        (f"hdr\n  1 prelude\n  2 \x1b[0;32m{BEGIN}\x1b[0m\n  3 body\n", "hdr\n  3 body\n"),
        (f"hdr\n  1 body\n  2 {END}\n  3 after", "hdr\n  1 body\n  3 after"),
        (f"{BEGIN} on the header line\n  1 body\n", f"{BEGIN} on the header line\n  1 body\n"),
        ("hdr\n  1 " + BEGIN.upper().replace("# BEGIN CODE CELL ON", "# BEGIN code cell on") + "\n  2 x\n",
         None),
        ("hdr\n  1 # BEGIN code cell on 0f3c2a8e-5d1b-4c7e-9a61-2b8d4e6f1a3\n  2 x\n", None),
        ("no markers at all\n\n", None),
        (f"hdr\n  1 {BEGIN}\n  2 a\n  3 {BEGIN}\n  4 b\n  5 {END}\n  6 {END}\n",
         f"hdr\n  2 a\n  3 {BEGIN}\n  4 b\n  6 {END}\n"),
    ],
    ids=["both", "start only", "end only", "first line", "upper case id", "short id", "none", "first counts"],
)
def test_filter_entries(entry, expected):
    err = OstrelPipelineError()
    result = err._filter_ostrel_part_on_stb(picked_stb=[entry, "plain"])
    assert result == [entry if expected is None else expected, "plain"]


def test_find_ostrel_code_idx():
    err = OstrelPipelineError()
    lines = ["hdr", "x", BEGIN, "y", END]
    assert err._find_ostrel_code_idx(lines, True) == 2
    assert err._find_ostrel_code_idx(each_stb=lines, is_start=0) == 4
    assert err._find_ostrel_code_idx(["hdr", "x"], "yes") == 0
    with pytest.raises(TypeError, match="each_stb"):
        err._find_ostrel_code_idx(tuple(lines), True)
    with pytest.raises(TypeError, match="picked_stb"):
        err._filter_ostrel_part_on_stb(None)


def test_module_shape():
    assert OstrelPipelineError.__doc__ == "Exception to be raised when one of the ancestors has an error"
    assert issubclass(OstrelPipelineError, Exception)
    assert OstrelPipelineError._filter_ostrel_part_on_stb.__doc__ == "filter stb to hide our source code"
    assert OstrelPipelineError.__init__.__annotations__ == {
        "args": "Any",
        "failed_node": "Optional['OstrelComponentCodeCell']",
        "picked_stb": "Optional[List[str]]",
        "ipython_shell": "Optional[InteractiveShell]",
        "return": "None",
    }
    assert "IPython.terminal.interactiveshell" in sys.modules
    assert not hasattr(error_mod, "OstrelComponentCodeCell")
