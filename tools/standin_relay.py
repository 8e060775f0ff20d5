#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Stand-in relay and phone for nimbrel-link end-to-end tests and demos.

One process plays both the HTTP relay that nimbrel-link talks to and the phone
that owns each link: it issues enrolment codes, answers enrolments, opens the
sealed alerts that arrive on deliveries and keeps them for inspection.  It can
also misbehave on request (slow, stalled, oversized, gzip, redirect, dropped
answers, and the named faults of FAULTS), and a small loopback-only proxy is
included.

Run with Debian's /usr/bin/python3 (needs python3-cryptography).

Relay paths (any base prefix works; matching is on the path suffix)
-------------------------------------------------------------------
POST <base>/link     JSON {"code": "NB-XXXX-XXXX", "name": "..."}
                     200 {"id", "write", "pub", "lid"} or 400 {"error":"bad_code"}
POST <base>/i/<id>   Authorization: Bearer <write>, body = sealed envelope
                     200 {"read_ago": N}, 401 {"error":"bad_token"},
                     400 {"error":"bad_envelope"}
Other paths answer 404 {"error":"not_found"}; other methods 405.

Envelope: eph_pub(65, uncompressed P-256) || nonce(12) || ciphertext || tag(16).
key = HKDF-SHA256(ECDH(phone, eph_pub), salt=32 zero bytes,
info="nimbrel-alert-key"); AES-256-GCM with aad = "nimbrel-alert-v01" + id.

Python API
----------
Relay(https=True, address="127.0.0.1", port=0, prefix="/relay",
      extra_names=(), cert_names=None, ca=None, ca_file=None,
      expired_cert=False, read_ago=-1, control=False, on_event=None)
    https         serve TLS (a throwaway CA is made unless `ca` is given)
    extra_names   more DNS names for the server certificate, besides
                  localhost, 127.0.0.1 and ::1
    cert_names    the certificate names instead of the defaults (for a
                  host-name mismatch server); DNS names or IP literals
    ca            a CA object to sign with (share one between relays, or
                  pass a fresh CA() for a server nobody trusts)
    ca_file       where to write the CA certificate PEM (default: temp dir)
    expired_cert  serve a certificate whose validity has ended
    read_ago      read_ago setting for new links (see set_read_ago)
    control       answer the /_phone/... control paths (the CLI turns it on)
    on_event      callable(kind, info_dict) for "enrol", "alert",
                  "bad_envelope", "bad_code", "bad_token", "code"

  .start() -> self, .stop(); also a context manager.
  .base_url        e.g. "https://127.0.0.1:PORT/relay"
  .url(path)       scheme://host:port + path
  .url_for(host, port=None)  base URL under another host name (and port;
                   the scheme's default port is left out)
  .scheme, .address, .port, .prefix, .ca, .ca_file (None over plain HTTP)
  .requests        snapshot list of Request (method, target, path, version,
                   headers [(name, value)] as received, body, conn, index,
                   status answered; .header(name), .header_all(name), .json())
  .connections     number of TCP connections accepted
  .handshake_failures  TLS handshakes that did not complete
  .opened          snapshot list of Opened (link_id, name, raw, alert, error,
                   request index, conn), in arrival order
  .failures        snapshot list of Failure (link_id, reason, size, request)
  .links           snapshot dict id -> Link
  .link(id) -> Link (id, write, lid, pub, phone, name, read_ago, code, alerts)
  .new_phone() -> Phone
  .add_link(phone=None, name="test", read_ago=<default>, id=None, write=None)
                   -> Link, made directly without an enrolment request
  .set_read_ago(link_id, value)  int -> {"read_ago": value};
                   None -> {} (member absent); bytes -> that exact body;
                   any other JSON value -> {"read_ago": value}
  .script(match="any", times=1, answer=None, **fields) -> Script
                   queue a scripted answer (see Answer) for the next `times`
                   requests matching `match` (times=None: every one).  match:
                   "any", "deliver" (any delivery), "enrol", a path suffix
                   such as "/link" or "/i/<id>", or a callable(Request).
  .clear_scripts(), .pending_scripts()
  .go_away(how="refuse")  from now on refuse every new connection ("refuse":
                   the port stays bound, but nothing listens on it) or answer
                   the TLS handshake of every new one with a fatal
                   handshake_failure alert ("tls-alert", HTTPS only);
                   connections already open stay.  .gone tells which.
  .find_requests(match) -> [Request]
  .wait_for(predicate(relay) -> bool, timeout=5.0) -> bool

Phone: .pub (base64url, padded), .pub_bytes, .private_key,
       .new_code(ttl=1800.0) -> "NB-XXXX-XXXX" (ttl <= 0 gives a code that
       has already expired), .links, .alerts

Answer fields (all optional).  If any of status, body, redirect, gzip,
gzip_bomb, oversize, raw or drop is set the answer replaces the normal one
and the request is not acted on (no code spent, no alert stored) unless
process=True.  Otherwise the normal answer is sent, changed only by delay,
stall, framing, headers and close.
    status, reason          status line (default 200, or 302 with redirect)
    body                    bytes, str, or dict/list (sent as JSON)
    content_type            default "application/json" when there is a body
    headers                 dict or [(name, value)]; replaces a default header
                            of the same name, value None removes it
    redirect                Location value (default status 302)
    gzip                    body sent gzip-compressed (Content-Encoding: gzip)
    gzip_bomb               N: gzip body that inflates to N zero bytes
    oversize                N: a JSON-shaped body of exactly N bytes
    framing                 "length" (Content-Length), "chunked" or "close"
                            (no length, end of body = connection close)
    chunk_size              body write size (and chunk size when chunked)
    delay                   seconds to wait before the status line
    stall_after, stall_for  send this many body bytes (0: headers only), then
                            hang for stall_for seconds (None: until stop)
                            and close
    drop                    True: close without answering; "rst": reset
    raw                     exact bytes to send instead of a built answer
                            (connection closed afterwards)
    close                   send Connection: close and close afterwards
    process                 act on the request even though the answer is
                            replaced
    fault                   a named way to fail (one of FAULTS), which replaces
                            everything above but `hold`:
      refuse, tls-alert     go_away(), then close this connection unanswered:
                            the client's next connection gets nowhere
      close-X, reset-X      end the connection with a FIN (no TLS
                            close_notify; anything the client still sends is
                            read and dropped) or with a RST (once what was
                            sent before it has arrived), X being where:
                            before-body (the request's headers are in, its
                            body is never read), after-body (the whole
                            request is in, no answer), after-status (after
                            the answer's status line), in-headers (halfway
                            through its header lines), in-body (halfway
                            through its body)
      stall                 read the request and say nothing until `hold`
                            (an Event) is set, without limit, or the relay
                            stops; then close
      unavailable           answer 503 {"error":"unavailable"}
                            Faults that strike once the body is in (after-body,
                            after-status, in-headers, in-body, stall) act on
                            the request first: the alert reaches the phone.
                            A before-body fault is matched on the request's
                            head alone (a callable match sees an empty body).

Proxy(hosts=None, address="127.0.0.1", port=0, auth=None)
    HTTP proxy on loopback: CONNECT tunnels and absolute-URI forwarding of
    http:// requests.  hosts maps "name" or "name:port" to (ip, port) or to a
    port on 127.0.0.1; other names are resolved normally but only loopback
    results are used, anything else is answered 502 without connecting.
    auth=(user, password) demands Proxy-Authorization (Basic), else 407.
  .start(), .stop(), .url ("http://127.0.0.1:PORT"), .port, .map(name, to),
  .log (ProxyRecord: conn, method, target, host, port, upstream, status,
  headers), .connections

Other helpers: FAULTS (the fault names), CA (throwaway certificate authority:
.cert_pem, .write(path), .issue(names, expired=False)),
open_envelope(private_key, link_id, envelope), gzip_bomb(size).

CLI: run with --help.
"""

# The code lives in the package beside this file (tools/standin/), one module per role;
# this file stays the command and the module that tests and scripts import.
import sys

from standin import (  # noqa: F401  (re-exported)
    AAD_PREFIX, CLI_EPILOG, CODE_ALPHABET, CODE_TTL, DELIVERY_RE, ENVELOPE_OVERHEAD, HKDF_INFO,
    MAX_HEADERS, MAX_LINE, MAX_REQUEST_BODY, NONCE_LEN, POINT_LEN, TAG_LEN, Answer, CA,
    EnvelopeError, FAULTS, Failure, Link, Opened, Phone, Proxy, ProxyRecord, Relay, Request,
    Script, gzip_bomb, main, open_envelope)

__all__ = [
    "Answer", "CA", "EnvelopeError", "FAULTS", "Failure", "Link", "Opened", "Phone",
    "Proxy", "ProxyRecord", "Relay", "Request", "Script", "gzip_bomb",
    "open_envelope", "main",
]

if __name__ == "__main__":
    sys.exit(main())
