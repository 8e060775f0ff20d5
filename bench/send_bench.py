#!/usr/bin/python3
"""Times `send` against a local HTTPS relay stand-in served by nginx.

Prints medians over repeated runs of:
  - send to 1 phone, against curl posting an envelope of the same size to the same relay
    (wall time and peak memory; targets: time <= 1.3x curl's, memory <= curl's);
  - send to 50 phones on that relay, against send to 1 (target <= 3x: one TLS handshake,
    one reused connection).

Usage: bench/send_bench.py [--runs N] [--build DIR]
Needs nginx (Debian's nginx-light), openssl and curl; listens on loopback only.
"""

import argparse
import base64
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def make_certificates(d):
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2", "-subj", "/CN=bench CA")
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d / "server.key", "-out", d / "server.csr", "-subj", "/CN=localhost")
    (d / "ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    sh("openssl", "x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
       "-CAcreateserial", "-out", d / "server.pem", "-days", "2", "-extfile", d / "ext")


def phone_key(d):
    sh("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d / "phone.key")
    der = sh("openssl", "ec", "-in", d / "phone.key", "-pubout", "-outform", "DER").stdout
    return base64.urlsafe_b64encode(der[-65:]).decode()


def start_nginx(d, port):
    (d / "nginx.conf").write_text(f"""
daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  keepalive_requests 10000;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    client_max_body_size 1m;
    location / {{ default_type application/json; return 200 '{{"read_ago":5}}'; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(d / "nginx.conf"), "-p", str(d)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start: " + (d / "error.log").read_text())


def measure(argv, env, runs):
    """Median wall seconds and median peak resident KiB of `runs` runs."""
    walls, peaks = [], []
    for _ in range(runs):
        started = time.perf_counter()
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        walls.append(time.perf_counter() - started)
        peaks.append(usage.ru_maxrss)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with {status}")
    return statistics.median(walls), statistics.median(peaks)


def write_config(path, base, pub, count):
    links = [{"name": f"phone-{i}", "relay": base, "id": f"inbox-{i}", "write": f"token-{i}", "pub": pub,
              "lid": f"l{i}", "enrolled": 1_700_000_000} for i in range(count)]
    path.write_text(json.dumps({"links": links}, indent=2) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--build", default=str(ROOT / "build"))
    args = ap.parse_args()
    binary = pathlib.Path(args.build) / "nimbrel-link"
    for tool in ("nginx", "openssl", "curl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed (bench/run installs it)")

    with tempfile.TemporaryDirectory(prefix="nimbrel-bench-") as tmp:
        d = pathlib.Path(tmp)
        make_certificates(d)
        pub = phone_key(d)
        port = free_port()
        nginx = start_nginx(d, port)
        try:
            base = f"https://127.0.0.1:{port}/relay"
            write_config(d / "one.json", base, pub, 1)
            write_config(d / "fifty.json", base, pub, 50)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "SSL_CERT_FILE": str(d / "ca.pem")}
            title = "disk full on /var"
            # The envelope of this alert: its JSON plus 93 bytes of key, nonce and tag.
            alert = {"sev": "sev2", "title": title, "source": socket.gethostname() or "a server",
                     "key": "|" + title, "at": int(time.time() * 1000)}
            size = len(json.dumps(alert, separators=(",", ":")).encode()) + 93
            (d / "envelope").write_bytes(os.urandom(size))

            send = [str(binary), "send", title]
            curl = ["curl", "-sS", "-o", "/dev/null", "--cacert", str(d / "ca.pem"), "-H",
                    "Content-Type: application/octet-stream", "-H", "Authorization: Bearer token-0",
                    "--data-binary", "@" + str(d / "envelope"), f"{base}/i/inbox-0"]
            measure(send, dict(env, NIMBREL_LINK_CONFIG=str(d / "one.json")), 3)  # warm the caches
            one = measure(send, dict(env, NIMBREL_LINK_CONFIG=str(d / "one.json")), args.runs)
            fifty = measure(send, dict(env, NIMBREL_LINK_CONFIG=str(d / "fifty.json")), args.runs)
            ref = measure(curl, env, args.runs)
        finally:
            nginx.terminate()
            nginx.wait()

    print(f"runs per case: {args.runs}; envelope {size} bytes; medians")
    print(f"send to 1 phone:   {one[0] * 1000:7.1f} ms  {one[1] / 1024:6.1f} MiB peak")
    print(f"curl, same post:   {ref[0] * 1000:7.1f} ms  {ref[1] / 1024:6.1f} MiB peak")
    print(f"send to 50 phones: {fifty[0] * 1000:7.1f} ms  {fifty[1] / 1024:6.1f} MiB peak")
    print(f"time   send(1) / curl    = {one[0] / ref[0]:.2f}  (target <= 1.30)")
    print(f"memory send(1) / curl    = {one[1] / ref[1]:.3f}  ({one[1]:.0f} KiB / {ref[1]:.0f} KiB; target <= 1.00)")
    print(f"time   send(50) / send(1) = {fifty[0] / one[0]:.2f}  (target <= 3.00)")


if __name__ == "__main__":
    main()
