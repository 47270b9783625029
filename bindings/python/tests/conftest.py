"""The tests run on simwin's built-in machine in this process; other machines get a process of
their own (support.run_python). Every test must leave the machine with nothing open."""
from __future__ import annotations

import gc
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import support  # noqa: E402

# This process runs on a machine of its own, the built-in one, with the package's library; never
# on a server the user runs (simwin reads these at the process's first Win32 call).
for _name in support.CHOOSERS:
    os.environ.pop(_name, None)
os.environ["SIMWIN_SERVER"] = "off"

import kestrel  # noqa: E402

_hooks = support.Hooks()
# The library's session manager comes with the first session and stays: open one before any
# test counts what is open.
kestrel.Session().close()


@pytest.fixture(scope="session")
def hooks() -> support.Hooks:
    return _hooks


@pytest.fixture(autouse=True)
def nothing_left_open():
    before = _hooks.open_counts()
    yield
    gc.collect()
    after = _hooks.open_counts()
    assert after == before, "the test left simwin resources open"


@pytest.fixture
def server():
    """A simwin server with the built-in machine on a private socket, stopped on every path."""
    running = support.Server()
    try:
        yield running.socket
    finally:
        running.stop()


@pytest.fixture
def session():
    with kestrel.Session() as opened:
        yield opened


@pytest.fixture
def device(session):
    """The default machine's X16 adapter at 01:00.0, open."""
    with session.device_at("01:00.0") as opened:
        yield opened
