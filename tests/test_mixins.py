"""LoggingMixin: per-class loggers, process log files and the top logger's handlers.

The log directory is fixed from the working directory when the module is
imported, so everything that writes files runs in a child process whose
working directory is a temporary one.
"""

import logging
import os
import re
import subprocess
import sys
import textwrap

import pytest

import ostrel_core
from ostrel_core.common.info import APP_NAME

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(ostrel_core.__file__)))
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (\S+)\.(\w+)\(\) (\w+): (.*)$")


def run_child(cwd, code, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_PARENT + os.pathsep + env.get("PYTHONPATH", "")
    env["PYTHONIOENCODING"] = "utf-8"
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=str(cwd), env=env, capture_output=True, text=True, encoding="utf-8", timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr
    return proc


def logs_dir(cwd):
    return os.path.join(str(cwd), f".{APP_NAME}-logs")


def test_class_loggers_console_and_process_file(tmp_path):
    proc = run_child(tmp_path, """
        import logging, os
        from ostrel_core.common import mixins
        from ostrel_core.common.info import APP_NAME

        assert mixins.ROOT_LOGGER_NAME == APP_NAME
        assert mixins.FILE_LOGS_DIR == os.path.join(os.getcwd(), "." + APP_NAME + "-logs")
        assert not os.path.exists(mixins.FILE_LOGS_DIR)  # not created at import
        os.mkdir("elsewhere"); os.chdir("elsewhere")  # the directory stays where it was fixed

        class Base:
            def __init__(self, *args, **kwargs):
                self.got = (args, kwargs)

        class A(mixins.LoggingMixin, Base):
            def work(self):
                self.logger.info("h\u00e9llo \u2713")
                self.logger.debug("only in the file")

        class Outer:
            class Inner(mixins.LoggingMixin):
                def work(self):
                    self.logger.warning("nested")

        a = A(1, key="v")
        assert a.got == ((1,), {"key": "v"})
        A()
        logger = logging.getLogger(APP_NAME + ".A")
        assert a.logger is logger and logger.level == logging.DEBUG and logger.propagate is False
        console, file_handler = logger.handlers
        assert type(console) is logging.StreamHandler and console.level == logging.INFO
        assert type(file_handler) is logging.handlers.RotatingFileHandler
        assert file_handler.level == logging.DEBUG
        assert console.formatter is file_handler.formatter
        assert file_handler.maxBytes == 10485760 and file_handler.backupCount == 10
        assert file_handler.encoding == "utf-8"
        assert file_handler.baseFilename == os.path.join(
            mixins.FILE_LOGS_DIR, f"{APP_NAME}-{os.getpid()}.log")
        a.work()

        inner = Outer.Inner()
        assert inner.logger.name == APP_NAME + ".Outer.Inner" and len(inner.logger.handlers) == 2
        assert inner.logger.handlers[1] is not file_handler
        inner.work()

        # a level set from outside is reset by the next construction
        logger.setLevel(logging.WARNING)
        A()
        assert logger.level == logging.DEBUG and len(logger.handlers) == 2
        # the top logger is not touched
        assert logging.getLogger(APP_NAME).handlers == []
        print(os.getpid())
    """)
    pid = int(proc.stdout.strip())
    files = os.listdir(logs_dir(tmp_path))
    assert files == [f"{APP_NAME}-{pid}.log"]
    with open(os.path.join(logs_dir(tmp_path), files[0]), encoding="utf-8") as f:
        records = [LINE.match(line).groups() for line in f.read().splitlines()]
    assert records == [
        (f"{APP_NAME}.A", "work", "INFO", "h\u00e9llo \u2713"),
        (f"{APP_NAME}.A", "work", "DEBUG", "only in the file"),
        (f"{APP_NAME}.Outer.Inner", "work", "WARNING", "nested"),
    ]
    console = [LINE.match(line).groups() for line in proc.stderr.splitlines()]
    assert console == [records[0], records[2]]


def test_log_file_rotates_at_ten_mebibytes(tmp_path):
    run_child(tmp_path, """
        from ostrel_core.common.mixins import LoggingMixin

        class Writer(LoggingMixin):
            pass

        w = Writer()
        chunk = "x" * (1024 * 1024)
        for i in range(12):
            w.logger.debug("%d %s", i, chunk)
    """)
    names = sorted(os.listdir(logs_dir(tmp_path)))
    assert len(names) == 2 and names[1] == names[0] + ".1"
    sizes = [os.path.getsize(os.path.join(logs_dir(tmp_path), n)) for n in names]
    assert sizes[1] <= 10485760 and sizes[1] > 9 * 1024 * 1024
    assert 0 < sizes[0] < 10485760


def test_failures_of_construction(tmp_path):
    run_child(tmp_path, """
        import logging, os, shutil
        from ostrel_core.common.mixins import LoggingMixin, FILE_LOGS_DIR
        from ostrel_core.common.info import APP_NAME

        class Plain(LoggingMixin):
            pass

        # the next __init__ is object's: keywords fail before any configuration
        try:
            Plain(unexpected=1)
        except TypeError:
            pass
        else:
            raise AssertionError("no TypeError")
        logger = logging.getLogger(APP_NAME + ".Plain")
        assert logger.handlers == [] and not os.path.exists(FILE_LOGS_DIR)

        # the logger property works without __init__
        assert Plain.__new__(Plain).logger is logger

        # handlers removed from outside: the next construction configures again
        Plain()
        for h in list(logger.handlers):
            logger.removeHandler(h)
            h.close()
        shutil.rmtree(FILE_LOGS_DIR)
        Plain()
        assert len(logger.handlers) == 2 and os.path.isdir(FILE_LOGS_DIR)

        # a log directory that cannot be made leaves only the console handler
        class Blocked(LoggingMixin):
            pass

        shutil.rmtree(FILE_LOGS_DIR)
        open(FILE_LOGS_DIR, "w").close()  # a file where the directory should be
        blocked = logging.getLogger(APP_NAME + ".Blocked")
        for _ in range(2):
            try:
                Blocked()
            except OSError:
                pass
        assert [type(h) for h in blocked.handlers] == [logging.StreamHandler]
        assert blocked.propagate is True
    """)


def test_missing_app_name_fails_import(tmp_path):
    run_child(tmp_path, """
        import sys, types
        import ostrel_core.common
        fake = types.ModuleType("ostrel_core.common.info")
        sys.modules["ostrel_core.common.info"] = fake
        try:
            import ostrel_core.common.mixins
        except ImportError as e:
            assert "APP_NAME" in str(e)
        else:
            raise AssertionError("imported without APP_NAME")
    """)


# ---------------------------------------------------------------------------
# Operations on the top logger
# ---------------------------------------------------------------------------


@pytest.fixture
def top_logger():
    from ostrel_core.common.mixins import ROOT_LOGGER_NAME

    logger = logging.getLogger(ROOT_LOGGER_NAME)
    saved = list(logger.handlers)
    for h in saved:
        logger.removeHandler(h)
    yield logger
    for h in list(logger.handlers):
        logger.removeHandler(h)
    for h in saved:
        logger.addHandler(h)


@pytest.mark.parametrize("level, expected", [(10, 10), (logging.ERROR, 40), (10.9, 10), (True, 1)])
def test_set_root_logging_level_first_handler_only(top_logger, level, expected):
    from ostrel_core.common.mixins import LoggingMixin

    a, b = logging.StreamHandler(), logging.StreamHandler()
    b.setLevel(logging.CRITICAL)
    top_logger.addHandler(a)
    top_logger.addHandler(b)
    top_level = top_logger.level
    assert LoggingMixin.set_root_logging_level(level) is None
    assert a.level == expected and b.level == logging.CRITICAL and top_logger.level == top_level


def test_set_root_logging_level_errors(top_logger):
    from ostrel_core.common.mixins import LoggingMixin

    with pytest.raises(IndexError):
        LoggingMixin.set_root_logging_level(level=10)
    top_logger.addHandler(logging.StreamHandler())
    for bad in ("DEBUG", None, [10]):
        with pytest.raises(TypeError, match="'level'"):
            LoggingMixin.set_root_logging_level(bad)
    with pytest.raises(TypeError):
        LoggingMixin.set_root_logging_level(10, 20)


def test_set_logging_filename_argument_checks(top_logger):
    from ostrel_core.common.mixins import LoggingMixin

    class Name(str):
        pass

    handler = logging.StreamHandler()
    top_logger.addHandler(handler)
    for bad in (None, b"run", Name("run")):
        with pytest.raises(TypeError, match="'filename'"):
            LoggingMixin.set_logging_filename(bad)
    # names that would leave the log directory are refused
    for bad in ("../run", "..", "sub/run", "/tmp/run", "a\0b"):
        with pytest.raises(ValueError):
            LoggingMixin.set_logging_filename(filename=bad)
    assert top_logger.handlers == [handler]


def test_set_logging_filename_moves_rotating_handlers(tmp_path):
    run_child(tmp_path, """
        import logging, logging.handlers, os
        from ostrel_core.common.mixins import LoggingMixin, FILE_LOGS_DIR, ROOT_LOGGER_NAME

        os.makedirs(FILE_LOGS_DIR)
        path = lambda name: os.path.join(FILE_LOGS_DIR, name)
        top = logging.getLogger(ROOT_LOGGER_NAME)
        fmt = logging.Formatter("%(levelname)s %(message)s")

        class Rotating(logging.handlers.RotatingFileHandler):
            pass

        x = Rotating(path("x.log"), maxBytes=5, backupCount=1, encoding="latin-1")
        x.setFormatter(fmt)
        x.setLevel(logging.INFO)
        x.addFilter(lambda record: False)
        stream = logging.StreamHandler()
        top.addHandler(x)
        top.addHandler(stream)
        top.setLevel(logging.DEBUG)
        with open(path("x.log.1"), "w") as f:
            f.write("backup\\n")
        top.info("before")  # filtered out by x's filter
        x.filters.clear()
        top.warning("first")

        LoggingMixin.set_logging_filename("run")
        assert not os.path.exists(path("x.log"))
        assert os.path.exists(path("x.log.1"))  # backups stay
        assert top.handlers[0] is stream
        moved = top.handlers[1]
        assert type(moved) is logging.handlers.RotatingFileHandler
        assert moved.baseFilename == path("run.log") and moved.formatter is fmt
        assert moved.level == logging.INFO and moved.filters == []
        assert moved.maxBytes == 10485760 and moved.backupCount == 10 and moved.encoding == "utf-8"
        assert x.stream is None  # the old handler was closed
        top.warning("second")

        LoggingMixin.set_logging_filename("run")  # same file: nothing changes
        assert top.handlers == [stream, moved]
        top.warning("third")
        moved.flush()
        with open(path("run.log"), encoding="utf-8") as f:
            assert f.read() == "WARNING first\\nWARNING second\\nWARNING third\\n"
    """)


def test_set_logging_filename_appends_to_existing_and_merges_handlers(tmp_path):
    run_child(tmp_path, """
        import logging, logging.handlers, os
        from ostrel_core.common.mixins import LoggingMixin, FILE_LOGS_DIR, ROOT_LOGGER_NAME

        os.makedirs(FILE_LOGS_DIR)
        path = lambda name: os.path.join(FILE_LOGS_DIR, name)
        top = logging.getLogger(ROOT_LOGGER_NAME)
        top.setLevel(logging.DEBUG)

        # an existing target keeps its text and gets the old log appended
        with open(path("run.log"), "w", encoding="utf-8") as f:
            f.write("existing \u00e9\\n")
        a = logging.handlers.RotatingFileHandler(path("a.log"), encoding="utf-8")
        top.addHandler(a)
        top.error("from a \u2713")
        LoggingMixin.set_logging_filename("run")
        assert sorted(os.listdir(FILE_LOGS_DIR)) == ["run.log"]
        with open(path("run.log"), encoding="utf-8") as f:
            assert f.read() == "existing \u00e9\\nfrom a \u2713\\n"

        # two handlers on two files: the first is renamed, the second appended
        c = logging.handlers.RotatingFileHandler(path("c.log"), encoding="utf-8")
        c.setLevel(logging.ERROR)
        top.addHandler(c)
        top.error("both")
        LoggingMixin.set_logging_filename("final")
        assert sorted(os.listdir(FILE_LOGS_DIR)) == ["final.log"]
        assert [h.baseFilename for h in top.handlers] == [path("final.log")] * 2
        assert [h.level for h in top.handlers] == [logging.NOTSET, logging.ERROR]
        with open(path("final.log"), encoding="utf-8") as f:
            assert f.read() == "existing \u00e9\\nfrom a \u2713\\nboth\\nboth\\n"
    """)
