# SPDX-License-Identifier: Apache-2.0
"""Shared fixtures for the end-to-end tests."""

import os
import sys

import pytest

# Helpers that assert on the tests' behalf: their failures show the values compared, as
# the tests' own do (they must be named before anything imports them).
pytest.register_assert_rewrite("contrib_support", "webhook_support", "program")

# ---------------------------------------------------------------- stand-in relay and proxy
# tools/standin_relay.py plays the relay and the phones; see its docstring.

TOOLS_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
if TOOLS_DIR not in sys.path:
    sys.path.insert(0, TOOLS_DIR)

import standin_relay  # noqa: E402

# A made-up name that only the test proxy resolves; the relay certificate
# from the `relay` fixture carries it.
RELAY_TEST_HOST = "relay.nimbrel.test"


@pytest.fixture
def relay_host():
    """The made-up relay host name (resolved only by the `proxy` fixture)."""
    return RELAY_TEST_HOST


@pytest.fixture
def relay_factory():
    """make(**Relay options) -> started Relay; all stopped at teardown."""
    made = []

    def make(**options):
        r = standin_relay.Relay(**options).start()
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()


@pytest.fixture
def relay(relay_factory):
    """HTTPS stand-in relay whose certificate also names RELAY_TEST_HOST."""
    return relay_factory(https=True, extra_names=[RELAY_TEST_HOST])


@pytest.fixture
def http_relay(relay_factory):
    """Plain HTTP stand-in relay."""
    return relay_factory(https=False)


@pytest.fixture
def phone(relay):
    """A phone of the `relay` fixture."""
    return relay.new_phone()


@pytest.fixture
def proxy_factory():
    """make(hosts=None, **Proxy options) -> started Proxy; stopped at teardown."""
    made = []

    def make(hosts=None, **options):
        p = standin_relay.Proxy(hosts=hosts, **options).start()
        made.append(p)
        return p

    yield make
    for p in made:
        p.stop()


@pytest.fixture
def proxy(proxy_factory, relay):
    """Proxy mapping RELAY_TEST_HOST (any port) to the `relay` fixture."""
    return proxy_factory({RELAY_TEST_HOST: ("127.0.0.1", relay.port)})
