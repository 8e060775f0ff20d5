#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Times `send` against local HTTPS relays served by nginx, side by side with curl.

Every case runs once per round, all cases interleaved round by round, and each figure is
the median over the rounds. Each program is started by a small static launcher
(bench/launch.c) that reports the child's wall time, CPU time and its own peak memory.
Prints every figure with its goal and exits 1 when a goal is missed:

  1. system store: curl and `send` with no CA setting at all, the benchmark's CA added to a
     copy of /etc/ssl/certs (bundle and hash link) bind-mounted over /etc/ssl/certs;
     send(1) <= 0.6x curl;
  2. one-file CA (SSL_CERT_FILE, curl --cacert): send(1) <= 1.0x (curl + the least a
     crash-safe save of the same configuration costs, measured side by side by
     bench/save_floor.c: the bytes written to a new file, flushed, renamed over the old
     one), and <= 1.0x curl in peak memory;
  3. 20 relays x 10 phones: links alternating between the relays <= 1.2x the same links
     sorted by relay, and one TLS handshake per relay either way (counted by nginx);
  4. many phones on one relay: send(1000) <= 1.2x one curl process posting the same 1000
     envelopes one after another over one kept-alive connection (the serial floor of
     posting one at a time), the time per phone at 1000 <= 1.3x that at 50, and the
     bookkeeping merge of 4000 links <= 5 ms;
  5. status (and --version) <= 0.8x `curl --version`;
  6. sealing for 1000 phones <= 1.15x the bare primitives each seal needs;
  7. a burst: 50 sends started at once on one configuration of 3 phones <= 1.5x 50 curls
     started at once posting 3 envelopes each over one connection; every alert of the burst
     is opened (with the phone's key, from the bodies the relay kept) exactly once, and the
     configuration is whole afterwards.

Must run as root in a private mount namespace (bench/run starts it so); it refuses to
mount anything in the machine's own namespace.

Usage: bench/send_bench.py [--runs N] [--build DIR]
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

from cryptography.hazmat.primitives import serialization

ROOT = pathlib.Path(__file__).resolve().parents[1]
RELAYS = 20           # relays of case 3
PHONES_PER_RELAY = 10
SCALE = (50, 200, 1000)  # phones on one relay, case 4
MERGE_LINKS = 4000
SEAL_PHONES = 1000
BURST = 50            # sends started at once, case 7
BURST_PHONES = 3


def sh(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, **kw)


def free_ports(n):
    """n ports free on loopback, all different."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def make_certificates(d):
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2", "-subj", "/CN=nimbrel bench CA")
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d / "server.key", "-out", d / "server.csr", "-subj", "/CN=localhost")
    (d / "ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    sh("openssl", "x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
       "-CAcreateserial", "-out", d / "server.pem", "-days", "2", "-extfile", d / "ext")


def phone_key(d):
    sh("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d / "phone.key")
    der = sh("openssl", "ec", "-in", d / "phone.key", "-pubout", "-outform", "DER").stdout
    return base64.urlsafe_b64encode(der[-65:]).decode()


# ---------------------------------------------------------------- the system's store

def in_private_namespace():
    """Whether this process has a mount namespace of its own, apart from its parent's (the
    shell that ran bench/run, since unshare execs this script)."""
    try:
        return os.readlink("/proc/self/ns/mnt") != os.readlink(f"/proc/{os.getppid()}/ns/mnt")
    except OSError:
        return False


def make_stores(d):
    """Two copies of the system's store, each with the benchmark's CA added as
    update-ca-certificates would add it: `hashed` (all of /etc/ssl/certs, plus the CA's file
    and hash link, and the CA at the end of the bundle) and `bundle` (the bundle alone, as
    some systems ship it)."""
    hashed = d / "certs-hashed"
    shutil.copytree("/etc/ssl/certs", hashed, symlinks=True)
    ca = (d / "ca.pem").read_bytes()
    (hashed / "nimbrel-bench-ca.pem").write_bytes(ca)
    subject_hash = sh("openssl", "x509", "-hash", "-noout", "-in", d / "ca.pem").stdout.decode().strip()
    n = 0
    while (hashed / f"{subject_hash}.{n}").exists() or (hashed / f"{subject_hash}.{n}").is_symlink():
        n += 1
    (hashed / f"{subject_hash}.{n}").symlink_to("nimbrel-bench-ca.pem")
    bundle_bytes = (hashed / "ca-certificates.crt").read_bytes()
    if b"BEGIN CERTIFICATE" not in bundle_bytes:
        sys.exit("the system's bundle /etc/ssl/certs/ca-certificates.crt is missing or empty")
    (hashed / "ca-certificates.crt").unlink()
    (hashed / "ca-certificates.crt").write_bytes(bundle_bytes + ca)
    bundle = d / "certs-bundle"
    bundle.mkdir()
    shutil.copy(hashed / "ca-certificates.crt", bundle / "ca-certificates.crt")
    certificates = bundle_bytes.count(b"BEGIN CERTIFICATE") + 1
    return hashed, bundle, certificates


def mount_store(store):
    sh("mount", "--bind", store, "/etc/ssl/certs")


def unmount_store():
    sh("umount", "/etc/ssl/certs")


# ---------------------------------------------------------------- the relays

def start_nginx(d, main_port, relay_ports, burst_port, sink_port):
    # The burst's relay keeps every body in a file of its own and logs which inbox it was
    # for, so that each alert can be opened afterwards; it answers through a plain sink.
    (d / "bodies").mkdir()
    servers = [f"""
  server {{
    listen 127.0.0.1:{burst_port} ssl;
    access_log {d}/bodies.log bodies;
    location / {{
      client_body_in_file_only on;
      client_body_temp_path {d}/bodies;
      proxy_pass http://127.0.0.1:{sink_port};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
  server {{
    listen 127.0.0.1:{sink_port};
    access_log off;
    location / {{ default_type application/json; return 200 '{{"read_ago":5}}'; }}
  }}""", f"""
  server {{
    listen 127.0.0.1:{main_port} ssl;
    access_log off;
    location / {{ default_type application/json; return 200 '{{"read_ago":5}}'; }}
  }}"""]
    for port in relay_ports:
        servers.append(f"""
  server {{
    listen 127.0.0.1:{port} ssl;
    access_log {d}/relays.log handshakes;
    location / {{ default_type application/json; return 200 '{{"read_ago":5}}'; }}
  }}""")
    (d / "nginx.conf").write_text(f"""
daemon off;
user root;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
  keepalive_requests 100000;
  ssl_certificate {d}/server.pem;
  ssl_certificate_key {d}/server.key;
  client_max_body_size 1m;
  log_format handshakes '$server_port $connection';
  log_format bodies '$uri $request_body_file';
  {"".join(servers)}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(d / "nginx.conf"), "-p", str(d)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            for port in [main_port, burst_port, sink_port] + relay_ports:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start: " + (d / "error.log").read_text())


def write_config(path, pub, relays):
    """A configuration with one link per entry of `relays` (a relay base URL each)."""
    links = [{"name": f"phone-{i}", "relay": base, "id": f"inbox-{i}", "write": f"token-{i}", "pub": pub,
              "lid": f"l{i}", "enrolled": 1_700_000_000} for i, base in enumerate(relays)]
    path.write_text(json.dumps({"links": links}, indent=2) + "\n")
    return path


def curl_config(path, url_of, count, envelope, ca):
    """A curl config of `count` posts of `envelope` in one process, over one connection."""
    blocks = []
    for i in range(count):
        blocks.append("\n".join([
            f'url = "{url_of(i)}"', f'data-binary = "@{envelope}"', f'cacert = "{ca}"',
            'header = "Content-Type: application/octet-stream"',
            f'header = "Authorization: Bearer token-{i}"', 'output = "/dev/null"', "silent", "show-error"]))
    path.write_text("\nnext\n".join(blocks) + "\n")
    return path


def burst_ms(argvs, env):
    """Starts every command at once; the wall time until the last has ended."""
    started = time.perf_counter()
    procs = [subprocess.Popen(a, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) for a in argvs]
    codes = [p.wait() for p in procs]
    took = (time.perf_counter() - started) * 1000
    if any(codes):
        sys.exit(f"burst: {argvs[0][0]} exited with {sorted(set(codes))}")
    return took


def kept_bodies(d, count):
    """The lines of the burst relay's log, once it holds `count` (nginx writes a line after
    its answer, so a client may have ended before its line is there)."""
    log = d / "bodies.log"
    for _ in range(1000):
        lines = log.read_text().splitlines()
        if len(lines) >= count:
            break
        time.sleep(0.01)
    if len(lines) != count:
        sys.exit(f"burst: the relay kept {len(lines)} bodies, not {count}")
    log.write_text("")
    return lines


def opened_burst(d, key, expected_titles, config):
    """Opens every body the burst relay kept since the last call: each (inbox, title) of the
    burst must be there exactly once. Then the configuration must be whole."""
    sys.path.insert(0, str(ROOT / "tools"))
    from standin.envelope import open_envelope
    seen = {}
    for line in kept_bodies(d, len(expected_titles) * BURST_PHONES):
        uri, body_file = line.split(" ", 1)
        inbox = uri.rsplit("/", 1)[1]
        title = json.loads(open_envelope(key, inbox, pathlib.Path(body_file).read_bytes()))["title"]
        seen[(inbox, title)] = seen.get((inbox, title), 0) + 1
        os.unlink(body_file)
    want = {(f"inbox-{i}", t): 1 for i in range(BURST_PHONES) for t in expected_titles}
    if seen != want:
        missing = set(want) - set(seen)
        twice = {k: n for k, n in seen.items() if n != 1}
        sys.exit(f"burst: alerts missing {sorted(missing)[:5]}, opened more than once {twice}")
    links = json.loads(config.read_bytes())["links"]
    if len(links) != BURST_PHONES or not all(l.get("last_sent", 0) > 0 for l in links):
        sys.exit("burst: the configuration is not whole afterwards")


def drop_bodies(d, count):
    for line in kept_bodies(d, count):
        os.unlink(line.split(" ", 1)[1])


# ---------------------------------------------------------------- measuring

class Case:
    """One program run, measured once per round."""

    def __init__(self, name, argv, env, store=None, handshake_log=None):
        self.name, self.argv, self.env, self.store = name, argv, env, store
        self.handshake_log = handshake_log
        self.wall, self.cpu, self.peak, self.handshakes = [], [], [], []

    def run(self, launcher):
        if self.store:
            mount_store(self.store)
        log_at = self.handshake_log.stat().st_size if self.handshake_log else 0
        try:
            out = subprocess.run([str(launcher), *self.argv], env=self.env, capture_output=True, check=True)
        finally:
            if self.store:
                unmount_store()
        wall, cpu, peak, status = (int(x) for x in out.stdout.split())
        if status != 0:
            sys.exit(f"{self.name}: {' '.join(self.argv)} exited with {status}")
        self.wall.append(wall / 1000)
        self.cpu.append(cpu / 1000)
        self.peak.append(peak)
        if self.handshake_log:
            time.sleep(0.01)  # nginx writes its log line after the answer
            with open(self.handshake_log, "rb") as f:
                f.seek(log_at)
                self.handshakes.append(len({line for line in f.read().splitlines() if line}))

    def ms(self):
        return statistics.median(self.wall)

    def cpu_ms(self):
        return statistics.median(self.cpu)

    def kib(self):
        return statistics.median(self.peak)


def disk_flush_ms(directory):
    """What a save of the configuration waits for the disk: a small new file flushed, renamed
    over the old one, and the directory flushed."""
    new, final = directory / "flush.new", directory / "flush.json"
    started = time.perf_counter()
    fd = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, b"x" * 600)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(new, final)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return (time.perf_counter() - started) * 1000


def parts(build, what, count, rounds):
    out = sh(build / "bench-parts", what, count, rounds).stdout.decode()
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=30, help="rounds (default 30)")
    ap.add_argument("--build", default=str(ROOT / "build-perf"))
    ap.add_argument("--program", help="the nimbrel-link to measure (default: the build's), "
                    "for instance an older build to compare with")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    binary, launcher, floor = build / "nimbrel-link", build / "launch", build / "save_floor"
    if args.program:
        binary = pathlib.Path(args.program).resolve()
    for path in (binary, launcher, floor, build / "bench-parts"):
        if not path.exists():
            sys.exit(f"{path} is missing (bench/run builds it)")
    for tool in ("nginx", "openssl", "curl", "mount"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed (bench/run installs it)")
    if os.geteuid() != 0 or not in_private_namespace():
        sys.exit("run this through bench/run: it needs root in a private mount namespace")
    load = os.getloadavg()[0]

    with tempfile.TemporaryDirectory(prefix="nimbrel-bench-") as tmp:
        d = pathlib.Path(tmp)
        make_certificates(d)
        pub = phone_key(d)
        hashed, bundle_only, certificates = make_stores(d)
        main_port, burst_port, sink_port, *relay_ports = free_ports(3 + RELAYS)
        log = d / "relays.log"
        log.touch()
        ram = d / "ram"
        ram.mkdir()
        nginx = start_nginx(d, main_port, relay_ports, burst_port, sink_port)
        try:
            base = f"https://127.0.0.1:{main_port}/relay"
            bases = [f"https://127.0.0.1:{p}/relay" for p in relay_ports]
            one = write_config(d / "one.json", pub, [base])
            scaled = {n: write_config(d / f"n{n}.json", pub, [base] * n) for n in SCALE}
            alternating = write_config(d / "alternating.json", pub,
                                       [bases[i % RELAYS] for i in range(RELAYS * PHONES_PER_RELAY)])
            by_relay = write_config(d / "sorted.json", pub,
                                    [bases[i // PHONES_PER_RELAY] for i in range(RELAYS * PHONES_PER_RELAY)])
            spread = write_config(d / "spread.json", pub, bases)
            burst_base = f"https://127.0.0.1:{burst_port}/relay"
            burst_cfg = write_config(d / "burst.json", pub, [burst_base] * BURST_PHONES)
            # The same one-link configuration on a memory file system, where saving it costs
            # no wait for the disk.
            sh("mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "nimbrel-bench", ram)
            one_in_ram = write_config(ram / "one.json", pub, [base])
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp}
            file_env = dict(env, SSL_CERT_FILE=str(d / "ca.pem"))

            def cfg(e, path):
                return dict(e, NIMBREL_LINK_CONFIG=str(path))

            title = "disk full on /var"
            # The envelope of this alert: its JSON plus 93 bytes of key, nonce and tag.
            alert = {"sev": "sev2", "title": title, "source": socket.gethostname() or "a server",
                     "key": "|" + title, "at": int(time.time() * 1000)}
            size = len(json.dumps(alert, separators=(",", ":")).encode()) + 93
            (d / "envelope").write_bytes(os.urandom(size))
            send = [str(binary), "send", title]
            curl = ["curl", "-sS", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                    "-H", "Authorization: Bearer token-0", "--data-binary", "@" + str(d / "envelope"),
                    f"{base}/i/inbox-0"]
            curl_file = curl[:1] + ["--cacert", str(d / "ca.pem")] + curl[1:]
            curl_many = curl_config(d / "curl-1000.cfg", lambda i: f"{base}/i/inbox-{i}", SCALE[-1],
                                    d / "envelope", d / "ca.pem")
            curl_burst = curl_config(d / "curl-burst.cfg", lambda i: f"{burst_base}/i/inbox-{i}",
                                     BURST_PHONES, d / "envelope", d / "ca.pem")
            # What a save of the one-link configuration writes, once a send has filled it in.
            saved = d / "saved.json"

            cases = {
                "curl_sys": Case("curl, system store", curl, env),
                "send_sys": Case("send to 1, system store", send, cfg(env, one)),
                "curl_file": Case("curl, one-file CA", curl_file, env),
                "send_file": Case("send to 1, one-file CA", send, cfg(file_env, one)),
                "send_file_ram": Case("send to 1, one-file CA, configuration in RAM", send,
                                      cfg(file_env, one_in_ram)),
                "alternating": Case(f"send, {RELAYS} relays x {PHONES_PER_RELAY}, alternating",
                                    send, cfg(env, alternating), handshake_log=log),
                "sorted": Case(f"send, {RELAYS} relays x {PHONES_PER_RELAY}, sorted",
                               send, cfg(env, by_relay), handshake_log=log),
                **{f"n{n}": Case(f"send to {n}, one relay, one-file CA", send, cfg(file_env, scaled[n]))
                   for n in SCALE},
                "floor_start": Case("save floor: the process start alone", [str(floor), "--start-only"],
                                    env),
                "floor_save": Case("save floor: start, write, flush, rename", [str(floor), saved,
                                                                               d / "floor.json"], env),
                "curl_many": Case(f"curl, {SCALE[-1]} posts on one connection, one-file CA",
                                  ["curl", "-K", str(curl_many)], env),
                "status": Case("status", [str(binary), "status"], cfg(env, one)),
                "version": Case("--version", [str(binary), "--version"], env),
                "curl_version": Case("curl --version", ["curl", "--version"], env),
                "curl_bundle": Case("curl, bundle-only store", curl, env, store=bundle_only),
                "send_bundle": Case("send to 1, bundle-only store", send, cfg(env, one), store=bundle_only),
                "spread_hashed": Case(f"send to {RELAYS} relays x 1, system store", send, cfg(env, spread)),
                "spread_bundle": Case(f"send to {RELAYS} relays x 1, bundle-only store", send,
                                      cfg(env, spread), store=bundle_only),
            }
            sh(binary, "send", title, env=cfg(file_env, one))
            shutil.copy(one, saved)
            burst_sends = [[str(binary), "send", f"burst {i}"] for i in range(BURST)]
            burst_curls = [["curl", "-K", str(curl_burst)] for _ in range(BURST)]
            phone = serialization.load_pem_private_key((d / "phone.key").read_bytes(), password=None)
            bursts = {"send": [], "curl": []}
            mount_store(hashed)
            try:
                for c in cases.values():  # warm the caches; not counted
                    c.run(launcher)
                for c in cases.values():
                    c.wall.clear(), c.cpu.clear(), c.peak.clear(), c.handshakes.clear()
                flushes = []
                for r in range(args.runs):
                    for c in cases.values():
                        c.run(launcher)
                    flushes.append(disk_flush_ms(d))
                    sends = [a[:-1] + [f"burst {r} {i}"] for i, a in enumerate(burst_sends)]
                    bursts["send"].append(burst_ms(sends, cfg(file_env, burst_cfg)))
                    opened_burst(d, phone, [a[-1] for a in sends], burst_cfg)
                    bursts["curl"].append(burst_ms(burst_curls, env))
                    drop_bodies(d, BURST * BURST_PHONES)
            finally:
                unmount_store()
        finally:
            nginx.terminate()
            nginx.wait()
            subprocess.run(["umount", str(ram)], capture_output=True)
        merge = parts(build, "merge", MERGE_LINKS, 51)
        seal = parts(build, "seal", SEAL_PHONES, 9)

    c = cases
    print(f"nimbrel-link benchmark: {args.runs} rounds, cases interleaved, medians; "
          f"load average {load:.2f} at the start")
    print(f"envelope {size} bytes; system store: {certificates} certificates in the bundle, "
          f"hash links in the directory")
    print()
    print(f"{'case':44} {'wall ms':>9} {'CPU ms':>9} {'peak KiB':>9}")
    for case in cases.values():
        print(f"{case.name:44} {case.ms():9.1f} {case.cpu_ms():9.1f} {case.kib():9.0f}")
    print(f"{'disk flush of a save (file, rename, directory)':44} {statistics.median(flushes):9.1f}")
    burst_send, burst_curl = statistics.median(bursts["send"]), statistics.median(bursts["curl"])
    print(f"{f'burst: {BURST} sends at once, {BURST_PHONES} phones each':44} {burst_send:9.1f}")
    print(f"{f'burst: {BURST} curls at once, {BURST_PHONES} posts each':44} {burst_curl:9.1f}")
    print(f"{'bookkeeping merge, ' + str(MERGE_LINKS) + ' links':44} {merge['merge_ms']:9.2f}")
    print(f"{'seal, per phone of ' + str(SEAL_PHONES):44} {seal['seal_us'] / 1000:9.3f}")
    print(f"{'bare primitives, per phone':44} {seal['floor_us'] / 1000:9.3f}")
    print()

    per_phone = {n: (c[f"n{n}"].ms() - c["send_file"].ms()) / (n - 1) for n in SCALE}
    handshakes = {k: sorted(set(c[k].handshakes)) for k in ("alternating", "sorted")}
    goals = []

    def goal(label, value, limit, shown=None):
        ok = value <= limit
        goals.append(ok)
        shown = shown or f"{value:.2f}"
        print(f"{label:56} {shown:>10}  goal <= {limit:<6g} {'ok' if ok else 'MISSED'}")

    def info(label, shown):
        print(f"{label:56} {shown:>10}  (for comparison)")

    print("1. system store")
    goal("   time send(1) / curl", c["send_sys"].ms() / c["curl_sys"].ms(), 0.6)
    info("   bundle-only store: time send(1) / curl", f"{c['send_bundle'].ms() / c['curl_bundle'].ms():.2f}")
    info(f"   {RELAYS} relays x 1: bundle-only / hash links",
         f"{c['spread_bundle'].ms() / c['spread_hashed'].ms():.2f}")
    print("2. one-file CA")
    save_floor = max(0.0, c["floor_save"].ms() - c["floor_start"].ms())
    goal("   time send(1) / (curl + crash-safe save)",
         c["send_file"].ms() / (c["curl_file"].ms() + save_floor), 1.0)
    info("   crash-safe save of the configuration, ms", f"{save_floor:.2f}")
    info("   time send(1) / curl", f"{c['send_file'].ms() / c['curl_file'].ms():.2f}")
    goal("   peak memory send(1) / curl", c["send_file"].kib() / c["curl_file"].kib(), 1.0,
         f"{c['send_file'].kib() / c['curl_file'].kib():.3f}")
    info("   configuration in RAM (no disk flush): time send(1) / curl",
         f"{c['send_file_ram'].ms() / c['curl_file'].ms():.2f}")
    print(f"3. {RELAYS} relays x {PHONES_PER_RELAY} phones")
    goal("   time alternating / sorted", c["alternating"].ms() / c["sorted"].ms(), 1.2)
    for k in ("alternating", "sorted"):
        most = max(handshakes[k])
        goal(f"   TLS handshakes per run, {k} (every run)", most, RELAYS,
             ",".join(str(h) for h in handshakes[k]))
    print("4. many phones on one relay")
    goal(f"   time send({SCALE[-1]}) / curl posting {SCALE[-1]} on one connection",
         c["n1000"].ms() / c["curl_many"].ms(), 1.2)
    info("   time send(1000) / send(1)", f"{c['n1000'].ms() / c['send_file'].ms():.2f}")
    goal("   time per phone at 1000 / at 50", per_phone[1000] / per_phone[50], 1.3)
    info("   ms per phone at 50, 200, 1000", ", ".join(f"{per_phone[n]:.2f}" for n in SCALE))
    goal(f"   bookkeeping merge of {MERGE_LINKS} links, ms", merge["merge_ms"], 5)
    print("5. commands that never post")
    goal("   time status / curl --version", c["status"].ms() / c["curl_version"].ms(), 0.8)
    goal("   time --version / curl --version", c["version"].ms() / c["curl_version"].ms(), 0.8)
    print(f"6. sealing for {SEAL_PHONES} phones")
    goal("   seal / bare primitives", seal["seal_us"] / seal["floor_us"], 1.15)
    info("   seal's share of send(1000)'s CPU",
         f"{SEAL_PHONES * seal['seal_us'] / 1000 / c['n1000'].cpu_ms():.0%}")
    print(f"7. a burst of {BURST} runs at once, {BURST_PHONES} phones each")
    goal("   time sends / curls", burst_send / burst_curl, 1.5)
    info("   every alert opened exactly once, the file whole", "yes")
    print()
    missed = goals.count(False)
    print("all goals met" if not missed else f"{missed} goal(s) missed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
