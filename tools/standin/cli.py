# SPDX-License-Identifier: Apache-2.0
"""The command line: a relay with its control paths on, printing what happens."""

import argparse
import json
import signal
import threading

from .relay import Relay

CLI_EPILOG = """\
control paths (answered under any prefix, over the same scheme):
  POST <url>/_phone/code     -> {"code": "NB-XXXX-XXXX"}, a fresh enrolment code
  GET  <url>/_phone/alerts   -> JSON list of opened alerts in arrival order,
                                each {"id", "name", "alert", "raw", "at"}
  GET  <url>/_phone/links    -> JSON list of links {"id", "name", "lid",
                                "read_ago", "alerts"}
e.g.  curl -s --cacert CA.pem -X POST https://127.0.0.1:PORT/_phone/code

output: "relay: URL", "ca: PATH", "code: CODE" lines at start; then one line
per event: "enrolled: ID NAME", "alert: ID JSON", "bad envelope: ID REASON",
"bad code: CODE", "bad token: ID", "code: CODE".  SIGINT/SIGTERM stop it.
"""


def _parse_read_ago(text):
    if text == "absent":
        return None
    return int(text)


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="standin_relay.py",
        description="Stand-in relay and phone for trying nimbrel-link locally.",
        epilog=CLI_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--address", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port (default 0: pick a free one)")
    p.add_argument("--http", action="store_true", help="plain HTTP instead of HTTPS")
    p.add_argument("--ca-out", metavar="PATH", help="write the CA certificate here "
                   "(default: a file in a temporary directory, printed at start)")
    p.add_argument("--name", action="append", default=[], metavar="DNS",
                   help="extra DNS name for the server certificate (repeatable)")
    p.add_argument("--prefix", default="/relay", help="base path printed in the relay URL")
    p.add_argument("--codes", type=int, default=0, metavar="N",
                   help="print N fresh enrolment codes at start")
    p.add_argument("--read-ago", type=_parse_read_ago, default=-1, metavar="N",
                   help='read_ago answered for deliveries: seconds since the phone '
                        'last collected; -1 = never (default); "absent" omits it')
    args = p.parse_args(argv)

    def say(text):
        print(text, flush=True)

    def on_event(kind, info):
        if kind == "enrol":
            say("enrolled: %s %s" % (info["id"], json.dumps(info["name"])))
        elif kind == "alert":
            say("alert: %s %s" % (info["id"], info["raw"].decode("utf-8", "replace")))
        elif kind == "bad_envelope":
            say("bad envelope: %s %s" % (info["id"], info["reason"]))
        elif kind == "bad_code":
            say("bad code: %s" % (info["code"],))
        elif kind == "bad_token":
            say("bad token: %s" % info["id"])
        elif kind == "code":
            say("code: %s" % info["code"])

    relay = Relay(https=not args.http, address=args.address, port=args.port,
                  prefix=args.prefix, extra_names=args.name, ca_file=args.ca_out,
                  read_ago=args.read_ago, control=True, on_event=on_event)
    relay.control_phone = relay.new_phone()
    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: done.set())
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    relay.start()
    say("relay: %s" % relay.base_url)
    if relay.ca_file:
        say("ca: %s" % relay.ca_file)
    for _ in range(args.codes):
        say("code: %s" % relay.control_phone.new_code())
    try:
        while not done.wait(0.5):
            pass
    finally:
        relay.stop()
    say("stopped")
    return 0
