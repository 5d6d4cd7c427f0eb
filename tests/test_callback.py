"""Pipeline status callback: request settings, the coalescing queue and the
worker thread, against a real threaded HTTP server on loopback."""

import http.server
import logging
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse
import warnings
import weakref

import pydantic
import pytest

import ostrel_core
from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
from ostrel_core.misc import OstrelPipelineCallbackProcedure as Procedure
from ostrel_core.misc import OstrelPipelineCallbackStatus as Status
from ostrel_core.misc.models import OstrelPipelineCallbackDataModel
from loopback_server import Dribbler, Loopback

LOGGER = "ostrel_core.callbacks.sorvath"
WORKER = "OstrelPipelineCallbackWorker"
WAIT = 10


def payload(procedure=Procedure.HPO_TRIAL_EXECUTED, msg="", successful=None):
    return OstrelPipelineCallbackDataModel(
        procedure=procedure, status=Status.SUCCESSFUL, msg=msg, successful=successful
    )


def json_text(model):
    return model.json() if pydantic.VERSION < "2.0.0" else model.model_dump_json()


pytestmark = pytest.mark.usefixtures("no_proxy_env")


@pytest.fixture
def make_callback():
    made = []

    def make(*args, **kwargs):
        cb = OstrelPipelineCallback(*args, **kwargs)
        made.append(cb)
        return cb

    yield make
    for cb in made:
        cb.close()
    for cb in made:
        cb._worker.join(15)
        assert not cb._worker.is_alive()


def workers():
    return [t for t in threading.enumerate() if t.name == WORKER and t.is_alive()]


# ---------------------------------------------------------------------------
# Set-up
# ---------------------------------------------------------------------------


def test_endpoint_only(make_callback):
    cb = make_callback("http://localhost:8888/ostrel/callback")
    assert (cb.endpoint, cb.headers, cb.cookies, cb._timeout) == ("http://localhost:8888/ostrel/callback", {}, {}, 5)
    assert (cb.header, cb.cookie) == ("", "")
    assert cb._worker.name == WORKER and not cb._worker.daemon and cb._worker.is_alive()
    assert cb._inflight == 0 and cb._stop is False and len(cb._pending) == 0
    assert OstrelPipelineCallback.__call__ is OstrelPipelineCallback.post
    assert OstrelPipelineCallback._MAX_HTTP_TIMEOUT_SECONDS == 10


@pytest.mark.parametrize(
    "header, cookie, headers, cookies",
    [
        ("a=1; b=2", None, {"a": "1", "b": "2"}, {}),
        (" a=1 ;; b = 2 ;", None, {"a": "1", "b ": " 2"}, {}),
        ("a=1;a=2", None, {"a": "2"}, {}),
        ("a=1\t;x=\n", None, {"a": "1\t", "x": "\n"}, {}),
        ("empty=", None, {"empty": ""}, {}),
        # Values are sent as given: "=" inside a value (base64 padding) stays as it is.
        ("k=x=y", None, {"k": "x=y"}, {}),
        ("Authorization=Bearer dG9rZW4=", None, {"Authorization": "Bearer dG9rZW4="}, {}),
        (None, "a=1; b=2", {"Cookie": "a=1; b=2"}, {"a": "1", "b": "2"}),
        (None, "sid=YWJj==; _xsrf=2|ab=", {"Cookie": "sid=YWJj==; _xsrf=2|ab=", "X-XSRFToken": "2|ab="},
         {"sid": "YWJj==", "_xsrf": "2|ab="}),
        ("Cookie=c; h=1", "x=1", {"Cookie": "x=1", "h": "1"}, {"x": "1"}),
        ("Cookie=c", None, {"Cookie": "c"}, {}),
        ("X-XSRFToken=t", "_xsrf=u", {"X-XSRFToken": "u", "Cookie": "_xsrf=u"}, {"_xsrf": "u"}),
    ],
)
def test_header_and_cookie_parsing(make_callback, header, cookie, headers, cookies):
    cb = make_callback("http://127.0.0.1:1/x", header, cookie)
    assert cb.headers == headers and list(cb.headers) == list(headers)
    assert cb.cookies == cookies and list(cb.cookies) == list(cookies)


def test_joined_texts_and_copies(make_callback):
    cb = make_callback("http://127.0.0.1:1/x", header="a=1", cookie="b=2")
    assert (cb.header, cb.cookie) == ("a=1; Cookie=b=2", "b=2")
    cb.headers["a"] = "changed"
    cb.cookies.clear()
    assert cb.headers == {"a": "1", "Cookie": "b=2"} and cb.cookies == {"b": "2"}


def test_base_url(make_callback):
    cb = make_callback("https://host.example:8888/user/me/ostrel/callback?token=abc#frag")
    assert cb.base_url == "https://host.example:8888"


@pytest.mark.parametrize("given, stored", [(30, 10), (10, 10), (7, 7), (2.9, 2), (1.5, 1), (1, 1), (True, 1)])
def test_timeout(make_callback, given, stored):
    cb = make_callback("http://127.0.0.1:1/x", timeout=given)
    assert cb._timeout == stored and type(cb._timeout) is int


@pytest.mark.parametrize(
    "args, error",
    [
        ((b"http://x",), TypeError),
        (("http://x", 1), TypeError),
        (("http://x", None, ["a=1"]), TypeError),
        (("http://x", None, None, "5"), TypeError),
        (("http://x", None, None, float("inf")), OverflowError),
        (("http://x", None, None, float("nan")), ValueError),
        # Below a second every send would fail.
        (("http://x", None, None, 0.5), ValueError),
        (("http://x", None, None, 0), ValueError),
        (("http://x", None, None, -3), ValueError),
        (("http://x", None, None, False), ValueError),
        (("http://x", "a=1; junk"), ValueError),
        (("http://x", None, "junk"), ValueError),
    ],
)
def test_bad_arguments_start_no_worker(args, error):
    before = len(workers())
    with pytest.raises(error):
        OstrelPipelineCallback(*args)
    assert len(workers()) == before


@pytest.mark.parametrize(
    "header, cookie, what, piece",
    [
        ("oops", None, "header", 1),
        ("a=1; Authorization: token SECRET", None, "header", 2),
        (None, "_xsrf=1; SECRET", "cookie", 2),
    ],
)
def test_a_piece_without_equals_says_what_form_is_expected(header, cookie, what, piece):
    with pytest.raises(ValueError) as raised:
        OstrelPipelineCallback("http://127.0.0.1:1/x", header, cookie)
    message = str(raised.value)
    assert message.startswith(f'{what} must be "name=value" pairs separated by ";", such as "')
    assert message.endswith(f'; its piece {piece} has no "="')
    assert "SECRET" not in message  # the text given may hold a token


def test_coalesce_key():
    first = payload(msg="one")
    second = payload(msg="two")
    key = OstrelPipelineCallback._coalesce_key(first)
    assert key == OstrelPipelineCallback._coalesce_key(second)
    assert key == (str(Procedure.HPO_TRIAL_EXECUTED), str(Status.SUCCESSFUL))
    assert key != OstrelPipelineCallback._coalesce_key(payload(Procedure.HPO_COMPLETED))


# ---------------------------------------------------------------------------
# Sending
# ---------------------------------------------------------------------------


def test_post_sends_json_with_headers_and_cookies(loopback, make_callback):
    cb = make_callback(
        loopback.url("/ostrel/callback"),
        header="X-Trace=abc==; Accept=*/*",
        cookie="session=c2Vzc2lvbg==; _xsrf=2|d41d8cd9|deadbeef=",
    )
    data = payload(Procedure.HPO_COMPLETED, successful={"best_trials": {"0": {"values": [1.5]}}})
    cb(data)
    cb.join()
    assert len(loopback.requests) == 1
    request = loopback.requests[0]
    assert request["path"] == "/ostrel/callback"
    assert request["body"] == json_text(data).encode("utf-8")
    headers = request["headers"]
    assert headers["X-Trace"] == "abc=="
    assert headers["Cookie"] == "session=c2Vzc2lvbg==; _xsrf=2|d41d8cd9|deadbeef="
    assert headers["X-XSRFToken"] == "2|d41d8cd9|deadbeef="
    assert "Content-Type" not in headers


def test_pending_payloads_coalesce_while_a_send_is_in_flight(loopback, make_callback):
    loopback.hold = threading.Event()
    cb = make_callback(loopback.url())
    cb.post(payload(Procedure.HPO_TRIAL_EXECUTED, msg="A"))
    loopback.wait_for(1)  # A is in flight and held open by the server
    started = time.monotonic()
    cb.post(payload(Procedure.HPO_EARLY_STOPPED, msg="B"))
    cb.post(data=payload(Procedure.HPO_TRIAL_EXECUTED, msg="C"))
    cb.post(payload(Procedure.HPO_TRIAL_EXECUTED, msg="D"))
    assert time.monotonic() - started < 0.5
    # A in flight, B and D pending (D replaced C; the payload in flight is not replaced).
    assert cb._inflight == 3 and [p.msg for p in cb._pending.values()] == ["B", "D"]
    loopback.hold.set()
    cb.join()
    assert [b["msg"] for b in loopback.bodies()] == ["A", "B", "D"]
    assert cb._inflight == 0


def test_sends_come_in_batches_and_join_or_close_do_not_wait_for_the_next(loopback, make_callback):
    cb = make_callback(loopback.url())
    cb._SEND_INTERVAL_SECONDS = 60
    cb.post(payload(msg="first"))  # nothing was sent for a while: at once
    loopback.wait_for(1)
    for i in range(50):
        cb.post(payload(Procedure.HPO_TRIAL_EXECUTED, msg=f"trial {i}"))
    cb.post(payload(Procedure.HPO_COMPLETED, msg="done"))
    time.sleep(0.5)
    assert [b["msg"] for b in loopback.bodies()] == ["first"]  # waiting for the next batch
    started = time.monotonic()
    cb.join()
    assert time.monotonic() - started < 5
    # The newest snapshot of each key, oldest key first.
    assert [b["msg"] for b in loopback.bodies()] == ["first", "trial 49", "done"]

    cb.post(payload(msg="discarded"))
    started = time.monotonic()
    cb.close()
    cb._worker.join(WAIT)
    assert not cb._worker.is_alive() and time.monotonic() - started < 5
    assert len(loopback.requests) == 3


def test_join_with_nothing_posted_returns_at_once(make_callback):
    cb = make_callback("http://127.0.0.1:1/x")
    started = time.monotonic()
    cb.join()
    assert time.monotonic() - started < 0.5


@pytest.mark.parametrize(
    "endpoint, timeout, kind",
    [
        ("dead", 5, "ConnectionError"),
        ("slow", 1, "timed out after 1 s"),
    ],
)
def test_failed_sends_never_block_post_and_warn_once_without_secrets(
    loopback, make_callback, caplog, endpoint, timeout, kind
):
    if endpoint == "dead":
        probe = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
        port = probe.server_address[1]
        probe.server_close()
        url = f"http://127.0.0.1:{port}/api/callback?token=SECRET"
    elif endpoint == "slow":
        loopback.delay = 3
        url = loopback.url("/api/callback?token=SECRET")
    cb = make_callback(url, header="Authorization=token SECRET", cookie="_xsrf=SECRET", timeout=timeout)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        started = time.monotonic()
        cb.post(payload())
        assert time.monotonic() - started < 0.2
        cb.join()
    records = [r for r in caplog.records if r.name == LOGGER]
    assert len(records) == 1
    message = records[0].getMessage()
    assert message.startswith("Failed to post callback data to ") and message.endswith(kind)
    assert "SECRET" not in caplog.text and "token=" not in caplog.text
    assert records[0].levelno == logging.WARNING


@pytest.mark.parametrize(
    "endpoint, problem",
    [
        ("callback.example/api/callback?token=SECRET", "it does not start with http:// or https://"),
        ("localhost:8888/api/callback?token=SECRET", "it does not start with http:// or https://"),
        ("ftp://127.0.0.1/api/callback?token=SECRET", "it does not start with http:// or https://"),
        ("http:///api/callback?token=SECRET", "it names no host"),
        ("http://127.0.0.1:port/api/callback?token=SECRET", "requests refuses it"),
        ("http://[::1/api/callback?token=SECRET", "it cannot be read as a URL"),
    ],
)
def test_an_endpoint_no_send_could_reach_is_refused_at_construction(endpoint, problem):
    before = len(workers())
    with pytest.raises(ValueError) as raised:
        OstrelPipelineCallback(endpoint, header="Authorization=token SECRET")
    assert str(raised.value) == (
        'endpoint must be an http:// or https:// URL with a host, such as '
        f'"http://127.0.0.1:8888/ostrel/pipeline/callback"; {problem}'
    )
    assert len(workers()) == before


@pytest.mark.parametrize("user", ["user:SECRET@", "SECRET@", ":SECRET@", "@"])
def test_an_endpoint_with_user_information_is_refused_at_construction(user):
    # requests would send it as Basic authentication in place of the token
    # header, and Jupyter would refuse every report without a word.
    before = len(workers())
    with pytest.raises(ValueError) as raised:
        OstrelPipelineCallback(f"http://{user}127.0.0.1:8888/ostrel/pipeline/callback",
                               header="Authorization=token 0123abcd")
    assert str(raised.value) == (
        'endpoint must not hold a user name or password ("user:password@" before the host): requests would send '
        "them as Basic authentication in place of the Authorization header, and the server would refuse every "
        'report. Give the token in header, such as "Authorization=token 0123abcd".'
    )
    assert len(workers()) == before


@pytest.mark.parametrize("status, logged", [(403, True), (500, True), (302, True), (200, False), (204, False)])
def test_a_status_other_than_success_is_logged_without_secrets(loopback, make_callback, caplog, status, logged):
    # 403 is what an expired XSRF token gets; a redirect is not followed (see below).
    loopback.status = status
    cb = make_callback(loopback.url("/api/callback?token=SECRET"), cookie="_xsrf=SECRET")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        cb.post(payload())
        cb.join()
    assert len(loopback.requests) == 1
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    expected = f"Callback endpoint {loopback.url('/api/callback')} answered with HTTP status {status}"
    assert messages == ([expected] if logged else [])
    assert "SECRET" not in caplog.text


@pytest.mark.parametrize("status", [302, 307])
def test_a_redirect_to_another_origin_is_not_followed(loopback, make_callback, caplog, status):
    other = Loopback(host="127.0.0.2")
    try:
        loopback.status = status
        loopback.answer_headers = {"Location": other.url("/collect")}
        cb = make_callback(loopback.url(), header="X-Custom=SECRET", cookie="session=SECRET; _xsrf=SECRET")
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            cb.post(payload())
            cb.join()
        assert len(loopback.requests) == 1 and other.requests == []
        messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
        assert messages == [f"Callback endpoint {loopback.url()} answered with HTTP status {status}"]
    finally:
        other.close()


@pytest.fixture
def root_log():
    """What `logging.basicConfig` shows, at every level: a handler on the root
    logger with the default format, tracebacks included."""
    import io

    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter(logging.BASIC_FORMAT))
    root = logging.getLogger()
    level = root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    try:
        yield stream
    finally:
        root.removeHandler(handler)
        root.setLevel(level)


def test_secrets_never_reach_a_log_even_through_urllib3(loopback, make_callback, root_log):
    # A header line without a colon: urllib3 logs a warning with the request's
    # URL and a traceback; at debug level it logs every request line.
    loopback.raw_answer = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nthis line has no colon\r\nX-Ok: 1\r\n\r\n"
    url = loopback.url("/api/callback?token=SECRET1&x=a%20b")
    cb = make_callback(url, header="Authorization=token SECRET3", cookie="session=SECRET4; _xsrf=SECRET5")
    cb.post(payload())
    cb.join()
    assert len(loopback.requests) == 1
    text = root_log.getvalue()
    assert "WARNING:urllib3.connection:Failed to parse headers (url=http://127.0.0.1:" in text
    assert "/api/callback?***)" in text and "Traceback (most recent call last)" in text
    assert "SECRET" not in text

    # Anyone else's requests are logged as they always were.
    import requests

    requests.post(loopback.url("/mine?token=visible"), data=b"{}", timeout=WAIT)
    assert "/mine?token=visible" in root_log.getvalue()


def test_join_is_bounded_by_one_timeout_in_total(make_callback, caplog):
    silent = socket.create_server(("127.0.0.1", 0), backlog=16)  # accepts, never answers
    try:
        cb = make_callback(f"http://127.0.0.1:{silent.getsockname()[1]}/api/callback", timeout=1)
        keys = [(p, s) for p in Procedure for s in Status]
        assert len(keys) == 8
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            for procedure, status in keys:
                cb.post(OstrelPipelineCallbackDataModel(procedure=procedure, status=status, msg=""))
            started = time.monotonic()
            cb.join()
            took = time.monotonic() - started
        assert took < 4, f"join took {took:.1f} s"
        assert len(cb._pending) == 0 and cb._inflight <= 1
        (summary,) = [r.getMessage() for r in caplog.records if "not sent within" in r.getMessage()]
        head, _, named = summary.partition(" dropped: ")
        assert head.startswith(f"Callback endpoint http://127.0.0.1:{silent.getsockname()[1]}/api/callback: ")
        named = named.replace("; a send is still in progress", "").split(", ")
        assert head.endswith(f"{len(named)} snapshot(s) not sent within 2.0 s,") and len(named) >= 5
        assert set(named) <= {f"{p}/{s}" for p, s in keys} and len(set(named)) == len(named)
        assert summary.endswith(named[-1]) or summary.endswith("; a send is still in progress")
    finally:
        silent.close()


@pytest.mark.parametrize(
    "head",
    [b"", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"],
    ids=["slow status line", "200 OK then slow header lines"],
)
def test_a_server_answering_byte_by_byte_cannot_hold_a_send_beyond_the_timeout(make_callback, caplog, head):
    # An answer cut off by the time-out is a failed send, even when its status
    # line said 200 before the time was up.
    dribbler = Dribbler(interval=0.1, head=head)
    try:
        threads_before = set(threading.enumerate())
        cb = make_callback(dribbler.url(), timeout=1)
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            started = time.monotonic()
            cb.post(payload())
            assert dribbler.accepted.acquire(timeout=WAIT)
            joiner = threading.Thread(target=cb.join, daemon=True)
            joiner.start()
            joiner.join(WAIT)
            took = time.monotonic() - started
        assert not joiner.is_alive(), "the send outlived its time-out"
        assert took < 3
        (message,) = [r.getMessage() for r in caplog.records if r.name == LOGGER]
        assert message == f"Failed to post callback data to {dribbler.url()}: timed out after 1 s"
        # Nothing that served the send is left running.
        left = set(threading.enumerate()) - threads_before
        assert {t for t in left if t.name != "Dribbler"} == {cb._worker}
    finally:
        dribbler.close()


class Unserialisable:
    """A payload whose JSON text cannot be made for a reason other than ValueError."""

    procedure = Procedure.HPO_COMPLETED
    status = Status.SUCCESSFUL

    def json(self):
        raise RuntimeError("boom SECRET")

    model_dump_json = json


def test_unexpected_error_is_logged_and_the_worker_goes_on(loopback, make_callback, caplog):
    cb = make_callback(loopback.url())
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        cb.post(Unserialisable())
        cb.join()
        cb.post(payload(msg="after"))
        cb.join()
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == "Unhandled error in callback worker: RuntimeError"
    assert "SECRET" not in caplog.text
    assert [b["msg"] for b in loopback.bodies()] == ["after"]


@pytest.mark.parametrize("data", [object(), {"procedure": "p", "status": "s"}])
def test_payload_without_procedure_is_refused_on_the_callers_thread(make_callback, data):
    cb = make_callback("http://127.0.0.1:1/x")
    with pytest.raises(TypeError, match=r"^Argument 'data' must be OstrelPipelineCallbackDataModel, got "):
        cb.post(data)
    assert cb._inflight == 0 and len(cb._pending) == 0


def test_close_with_work_in_flight(loopback, make_callback):
    loopback.hold = threading.Event()
    cb = make_callback(loopback.url())
    cb.post(payload(Procedure.HPO_TRIAL_EXECUTED, msg="in flight"))
    loopback.wait_for(1)
    for procedure in (Procedure.HPO_ERROR, Procedure.HPO_EARLY_STOPPED, Procedure.HPO_COMPLETED):
        cb.post(payload(procedure, msg="waiting"))
    assert cb._inflight == 4
    cb.close()
    assert cb._inflight == 1 and len(cb._pending) == 0 and cb._stop is True
    cb.close()
    assert cb._inflight == 1
    # A payload posted after close is dropped and never makes join wait.
    cb.post(payload(Procedure.HPO_COMPLETED, msg="late"))
    assert cb._inflight == 1 and len(cb._pending) == 0

    joiner = threading.Thread(target=cb.join, daemon=True)
    joiner.start()
    joiner.join(0.3)
    assert joiner.is_alive()  # waits for the send in flight
    loopback.hold.set()
    joiner.join(10)
    assert not joiner.is_alive()
    cb._worker.join(10)
    assert not cb._worker.is_alive()
    assert [b["msg"] for b in loopback.bodies()] == ["in flight"]
    cb.post(payload(msg="after the worker ended"))
    cb.join()
    assert cb._inflight == 0


@pytest.mark.parametrize(
    "host, server_host",
    [
        ("localhost", "127.0.0.1"),
        ("localhost.", "127.0.0.1"),
        ("LocalHost", "127.0.0.1"),
        ("127.0.0.1.", "127.0.0.1"),
        ("127.1.2.3", "127.1.2.3"),
        # IPv4 numbers as inet_aton (and so the resolver) reads them
        ("127.1", "127.0.0.1"),
        ("2130706433", "127.0.0.1"),
        ("0x7f000001", "127.0.0.1"),
        ("0177.0.0.1", "127.0.0.1"),
        ("[::1]", "::1"),
        ("[0:0:0:0:0:0:0:1]", "::1"),
        ("[::ffff:127.0.0.1]", "127.0.0.1"),
        ("[::ffff:7f00:1]", "127.0.0.1"),
        # percent-escaped: requests decodes the host before it connects
        ("127%2e0%2e0%2e1", "127.0.0.1"),
        ("%31%32%37.0.0.1", "127.0.0.1"),
        ("%6cocalhost", "127.0.0.1"),
        ("127.0.0.%31", "127.0.0.1"),
        ("127.0.0.1%2E", "127.0.0.1"),
        ("localhost%2e", "127.0.0.1"),
        # not loopback: the environment's proxy applies
        ("status.example.invalid", None),
        ("0x80000001", None),
        ("[::2]", None),
    ],
)
def test_loopback_endpoints_bypass_environment_proxies(make_callback, monkeypatch, host, server_host):
    proxy = Loopback()
    server = Loopback(host=server_host) if server_host else None
    try:
        for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY"):
            monkeypatch.setenv(name, proxy.url(""))
        port = server.port if server else 80
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            cb = make_callback(f"http://{host}:{port}/api/callback", cookie="_xsrf=SECRET", timeout=2)
        # The cookie leaves the machine only for an endpoint that is not on it,
        # and the caller is told so.
        assert [str(w.message).startswith("The status callback's endpoint is not on this machine") for w in warned] == (
            [] if server else [True])
        cb.post(payload())
        cb.join()
        if server:
            # The cookie and the XSRF value never go to the proxy; they reach the
            # local server wherever the resolver knows the spelling (not every
            # resolver reads a trailing dot).
            assert proxy.requests == []
            try:
                socket.getaddrinfo(urllib.parse.unquote(host.strip("[]")), port, type=socket.SOCK_STREAM)
            except socket.gaierror:
                assert server.requests == []
            else:
                assert [r["headers"]["X-XSRFToken"] for r in server.requests] == ["SECRET"]
        else:
            assert [r["path"] for r in proxy.requests] == [f"http://{host}:80/api/callback"]
    finally:
        proxy.close()
        if server:
            server.close()


@pytest.mark.parametrize("in_flight", [False, True])
def test_a_callback_dropped_without_close_ends_its_worker(loopback, in_flight):
    loopback.hold = threading.Event()
    cb = OstrelPipelineCallback(loopback.url())
    cb.post(payload(msg="sent"))
    loopback.wait_for(1)
    if not in_flight:
        loopback.hold.set()
        cb.join()
    else:
        cb.post(payload(Procedure.HPO_COMPLETED, msg="waiting"))
    worker, dropped = cb._worker, weakref.ref(cb)
    del cb
    loopback.hold.set()
    worker.join(WAIT)
    assert not worker.is_alive()
    assert dropped() is None
    # Dropping it discards what waited, as close does.
    assert [b["msg"] for b in loopback.bodies()] == ["sent"]


def test_a_forked_child_ending_leaves_the_parents_send_alone(loopback, make_callback, caplog):
    # A forked child (a pool worker, a cache writer) runs the interpreter's
    # exit hooks when it ends: the send in flight is the parent's connection.
    import multiprocessing

    loopback.hold = threading.Event()
    cb = make_callback(loopback.url())
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        cb.post(payload(msg="in flight"))
        loopback.wait_for(1)
        child = multiprocessing.get_context("fork").Process(target=abs, args=(1,))
        child.start()
        child.join(WAIT)
        loopback.hold.set()
        cb.join()
    assert child.exitcode == 0
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == []


def run_script(path):
    """Runs a script in a new Python process that imports this ostrel_core (and,
    as any script, the modules beside it)."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(ostrel_core.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    return subprocess.run([sys.executable, str(path)], env=env, capture_output=True, text=True, timeout=60)


def test_send_in_flight_when_the_interpreter_exits(loopback, tmp_path):
    """The worker wakes up while the interpreter finalizes; the process still exits cleanly."""
    loopback.delay = 0.4
    (tmp_path / "slow_teardown.py").write_text(
        textwrap.dedent(
            """
            import time

            class SlowTeardown:
                def __del__(self, sleep=time.sleep):
                    sleep(1.2)

            keep = SlowTeardown()
            """
        )
    )
    (tmp_path / "main.py").write_text(
        textwrap.dedent(
            f"""
            import time
            from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
            from ostrel_core.misc import OstrelPipelineCallbackProcedure as P, OstrelPipelineCallbackStatus as S
            from ostrel_core.misc.models import OstrelPipelineCallbackDataModel as D
            import slow_teardown

            cb = OstrelPipelineCallback({loopback.url()!r}, cookie="_xsrf=t")
            cb.post(D(procedure=P.HPO_COMPLETED, status=S.SUCCESSFUL, msg="bye"))
            time.sleep(0.2)  # the request is on its way; the answer comes during teardown
            """
        )
    )
    done = run_script(tmp_path / "main.py")
    assert done.returncode == 0, done.stderr
    assert "Fatal" not in done.stderr
    assert [b["msg"] for b in loopback.bodies()] == ["bye"]


def test_callbacks_left_open_at_interpreter_exit(loopback, tmp_path):
    """Workers waiting for work, or woken while the interpreter finalizes, never break the exit."""
    script = tmp_path / "left_open.py"
    script.write_text(
        textwrap.dedent(
            f"""
            from ostrel_core.callbacks.sorvath import OstrelPipelineCallback
            from ostrel_core.misc import OstrelPipelineCallbackProcedure as P, OstrelPipelineCallbackStatus as S
            from ostrel_core.misc.models import OstrelPipelineCallbackDataModel as D

            never_used = OstrelPipelineCallback({loopback.url()!r})
            used = OstrelPipelineCallback({loopback.url()!r})
            used.post(D(procedure=P.HPO_COMPLETED, status=S.SUCCESSFUL, msg="once"))
            used.join()
            busy = [OstrelPipelineCallback({loopback.url()!r}) for _ in range(4)]
            for cb in busy:
                cb.post(D(procedure=P.HPO_TRIAL_EXECUTED, status=S.SUCCESSFUL, msg="at exit"))
            """
        )
    )
    for _ in range(5):
        done = run_script(script)
        assert done.returncode == 0, done.stderr
        assert "Fatal" not in done.stderr and "Exception ignored" not in done.stderr

