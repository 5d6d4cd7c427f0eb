"""OstrelPipelineError: picking the user's part of IPython tracebacks."""

import sys
from types import SimpleNamespace

import pytest
from colorama import Fore, Style

from kernel_harness import stream_text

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


def first_line(entry):
    return entry.partition("\n")[0] + "\n"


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
    # The frame's header keeps its colours; the expression replaces whatever
    # the traceback shows as source for generated code (IPython 9: a placeholder).
    assert marked == first_line(stb[7]) + MARK + "1/0\n"
    assert strip_ansi(marked) == "File <string>:1\n---> --     1/0\n"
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


# Raised where the runner's layout cannot be: the shell shows the whole
# traceback, and never its "Unexpected exception formatting exception".
UNLAID = {
    "no cause": ("raise OstrelPipelineError('no cause', ipython_shell=get_ipython())", False),
    "from None": ("try:\n    1/0\nexcept Exception:\n"
                  "    raise OstrelPipelineError('from none', ipython_shell=get_ipython()) from None", False),
    "outside the runner": ("try:\n    1/0\nexcept Exception as exc:\n"
                           "    raise OstrelPipelineError('outside', ipython_shell=get_ipython()) from exc", True),
    "no shell": ("try:\n    1/0\nexcept Exception as exc:\n    raise OstrelPipelineError('no shell') from exc", True),
}


def check_shown_whole(text, code, with_cause):
    text = strip_ansi(text)
    assert "Unexpected exception" not in text
    message = code.split("OstrelPipelineError(", 1)[1].split("'")[1]
    assert f"OstrelPipelineError: {message}" in text
    assert ("ZeroDivisionError: division by zero" in text) is with_cause
    if with_cause:  # the cell's frames, of both exceptions
        assert text.count("Cell In[") == 2 and "1/0" in text and "----> 4     raise OstrelPipelineError" in text


@pytest.mark.parametrize("case", list(UNLAID))
def test_unlaid_error_shown_whole_by_the_shell(shell, capsys, case):
    code, with_cause = UNLAID[case]
    shell.user_ns["OstrelPipelineError"] = OstrelPipelineError
    result = shell.run_cell(code, store_history=False)
    assert isinstance(result.error_in_exec, OstrelPipelineError)
    captured = capsys.readouterr()
    check_shown_whole(captured.out + captured.err, code, with_cause)


def test_unlaid_errors_shown_whole_in_a_kernel(kernel):
    kernel.check("from ostrel_core.misc.error import OstrelPipelineError")
    for code, with_cause in UNLAID.values():
        reply, messages = kernel.run(code)
        content = reply["content"]
        assert content["ename"] == "OstrelPipelineError"
        errors = [m["content"] for m in messages if m["msg_type"] == "error"]
        assert len(errors) == 1 and errors[0]["traceback"] == content["traceback"]
        assert "Unexpected exception" not in stream_text(messages)
        check_shown_whole("\n".join(content["traceback"]), code, with_cause)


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
    # A compiled module drops six: five runtime frames are one too few, and the
    # user's frame would be lost, so the traceback is shown whole.
    monkeypatch.setattr(error_mod, "__file__", "/somewhere/error.so")
    _, lines = render(compiled_like)
    assert lines == compiled_like


def test_hand_made_separators():
    earlier = ["earlier frame\n", "KeyError: 'a'", DURING, "header 2", "again\n", "ValueError: b", DURING, "header 3"]
    stb = HEAD + earlier + runtime(6) + USER + [DIRECT] + ["other", DIRECT] + TAIL
    _, lines = render(stb)
    # the last during-handling separator counts for the head, the first direct cause ends the body
    assert lines == HEAD + earlier + USER + [DIRECT, TAIL[-1]]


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
    "frame, header",
    [
        ("  File \"<string>\", line 1, in <module>\n    1/0\n", "  File \"<string>\", line 1, in <module>\n"),
        ("File \x1b[0;32m<string>:1\x1b[0m\n", "File \x1b[0;32m<string>:1\x1b[0m\n"),
        ("\x1b[36mFile \x1b[39m\x1b[32m<string>:1\x1b[39m\n\x1b[32m----> \x1b[39m\x1b[32m1\x1b[39m 'Could not get source'\n",
         "\x1b[36mFile \x1b[39m\x1b[32m<string>:1\x1b[39m\n"),
    ],
    ids=["first form", "second form", "second form, coloured header"],
)
def test_hand_made_last_expression(frame, header):
    stb = HEAD + runtime(5) + [frame, "ZeroDivisionError"] + [DIRECT] + TAIL
    node = Node(last_expr=["not", "text"])
    _, lines = render(stb, node=node)
    assert lines == HEAD + [header + MARK + "['not', 'text']\n", "ZeroDivisionError", DIRECT, TAIL[-1]]


def test_hand_made_last_expression_needs_entry_start():
    frame = "x File <string>:1\n"  # not at the start: usual case, frame dropped
    stb = HEAD + runtime(5) + [frame] + USER + [DIRECT] + TAIL
    _, lines = render(stb)
    assert lines == HEAD + USER + [DIRECT, TAIL[-1]]


def test_no_shell_and_none_running_returns_new_empty_lists_and_extends_syntax_msg(monkeypatch):
    import IPython

    monkeypatch.setattr(IPython, "get_ipython", lambda: None)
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


def test_no_shell_shows_the_whole_traceback_of_the_running_shell(monkeypatch):
    import IPython

    running = fake_shell(HEAD + runtime(6) + USER + [DIRECT] + TAIL)
    monkeypatch.setattr(IPython, "get_ipython", lambda: running)
    node = Node()
    err = OstrelPipelineError(failed_node=node)
    try:
        raise err from ZeroDivisionError("x")
    except OstrelPipelineError:
        lines = err._render_traceback_()
    # Not picked: nothing says the error came from the pipeline runner's chain.
    assert lines == running.InteractiveTB.stb
    assert err.picked_stb is lines and node.exception_msg is lines


def test_picked_stb_given_is_returned_without_consulting_anything():
    given = ["a", "b"]
    shell = fake_shell(["unused"])
    cause = SyntaxError("bad", ("<cell>", 1, 1, "oops"))
    err = OstrelPipelineError(picked_stb=given, ipython_shell=shell)
    err.__cause__ = cause
    assert err._render_traceback_() is given  # no exception being handled either
    assert shell.InteractiveTB.calls == 0 and cause.msg == "bad"


@pytest.mark.parametrize(
    "stb",
    [
        HEAD + runtime(6) + USER + TAIL,  # raised without a cause, or from None
        HEAD + [DIRECT, "last"],  # too short for any case
        HEAD + [DIRECT] + runtime(8) + TAIL,  # the user's part would start beyond the separator
        HEAD + runtime(6) + ["ZeroDivisionError: x", DIRECT] + TAIL,  # the message kept, its frame lost
        HEAD + runtime(6) + USER + [DIRECT, "handler frame\n", DURING] + TAIL,  # the head would swallow all
        HEAD + ["Cell In[3], line 2\n", "ZeroDivisionError: x", DIRECT] + TAIL,  # raised outside the runner
    ],
    ids=["no direct cause", "too short", "start beyond separator", "frame lost", "late during-handling",
         "outside the runner"],
)
def test_traceback_without_the_pipeline_layout_is_shown_whole(stb):
    node = Node()
    err, lines = render(stb, node=node)
    assert lines == stb
    assert err.picked_stb is lines and node.exception_msg is lines
    assert err._render_traceback_() is lines


def test_hand_made_syntax_error_keeps_a_message_without_frames():
    cause = SyntaxError("bad", ("<cell>", 1, 1, "oops"))
    stb = HEAD + runtime(6) + ["SyntaxError: bad", DIRECT] + TAIL
    _, lines = render(stb, cause=cause)
    assert lines == HEAD + ["SyntaxError: bad", DIRECT, TAIL[-1]]
    _, lines = render(HEAD + runtime(6) + [DIRECT] + TAIL, cause=SyntaxError("bad", ("<cell>", 1, 1, "oops")))
    assert lines == HEAD + runtime(6) + [DIRECT] + TAIL


def test_structured_traceback_must_be_a_list():
    err = OstrelPipelineError(ipython_shell=fake_shell(tuple(HEAD + [DIRECT] + TAIL)))
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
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
