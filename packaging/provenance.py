#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Where the bytes of a build come from: for every library that a program was linked with
(read from the linker's map and the program's own list of shared libraries), the Debian
source package, its version, the date of its newest change-log entry and its licence, as
this machine's package database and copyright files say. Libraries of the static Windows
prefix (scripts/windows-deps) are described by the prefix's own `provenance` file.

  provenance.py build-number --epoch E [--deps PREFIX] FILE...
      The fourth field of a Windows build's version: the day, as YYDDD (year within the
      century, day of the year), of the newest among E (SOURCE_DATE_EPOCH), the change logs
      of the Debian packages that hold FILE... (compiler, linker, libraries) and those of the
      prefix's libraries. A newer toolchain, OpenSSL or curl makes a higher number.

  provenance.py sbom --download FILE --version V --map MAP --program PROGRAM [--deps PREFIX]
                     [--header-only FILE...] --epoch E --schema-dir DIR --out OUT
      A CycloneDX 1.5 bill of materials for one download: the program with its version and
      the download's SHA-256, and one component per Debian source package of the libraries
      linked into it (static archives from MAP, header-only libraries) or loaded by it
      (its shared libraries), each with its version and licence.

  provenance.py notices --map MAP --program PROGRAM [--deps PREFIX] [--header-only FILE...]
                        --out OUT
      The licence notices that a download which carries those libraries inside it must
      carry beside it: for each Debian source package of the libraries linked into the
      program (as for sbom), its name and version, then its copyright file whole.
"""

import argparse
import gzip
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import time
import uuid

# Debian's short licence names that differ from SPDX's.
DEBIAN_TO_SPDX = {
    "Expat": "MIT",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3+": "GPL-3.0-or-later",
    "LGPL-2+": "LGPL-2.0-or-later",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "LGPL-3+": "LGPL-3.0-or-later",
    "BSD-3-clause": "BSD-3-Clause",
    "BSD-2-clause": "BSD-2-Clause",
    "public-domain": None,
}

# Copyright files that are not machine-readable: the licence of the libraries that a
# program takes from them, recognised by the sentence that grants it.
LICENCE_STATEMENTS = [
    ("GCC Runtime Library Exception", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("GNU Lesser General Public License", "LGPL-2.1-or-later"),
]

NAMESPACE = uuid.UUID("5b0e6a0e-58a6-4c55-9a51-2b5d3e0c8f41")


def query(*args):
    r = subprocess.run(["dpkg-query", *args], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def owner(path):
    """The Debian binary package that holds `path`: dpkg knows a file by the path its package
    gave, which on a merged-/usr system may be the /lib one or the /usr/lib one."""
    real = os.path.realpath(path)
    candidates = [path, real]
    for p in (path, real):
        if p.startswith("/usr/lib"):
            candidates.append(p[4:])
        elif p.startswith("/lib"):
            candidates.append("/usr" + p)
    for p in candidates:
        out = query("--search", p)
        if out:
            m = re.match(r"^([^,:\s]+)(:[a-z0-9]+)?[,:]", out)
            if m:
                return m[1] + (m[2] or "")
    sys.exit(f"provenance: no Debian package holds {path}")


def package(name):
    """Source, source version, version and architecture of an installed binary package."""
    out = query("-W", "-f=${source:Package}\t${source:Version}\t${Version}\t${Architecture}", name)
    if not out:
        sys.exit(f"provenance: {name} is not installed")
    source, source_version, version, arch = out.split("\t")
    return {"source": source, "version": source_version, "binary": name.split(":")[0],
            "binary_version": version, "arch": arch}


def doc_file(binary, name):
    return pathlib.Path("/usr/share/doc") / binary / name


def changelog_date(binary):
    path = doc_file(binary, "changelog.Debian.gz")
    if not path.is_file():
        sys.exit(f"provenance: {path} is missing (a system that drops /usr/share/doc?): "
                 "the build's date cannot be told")
    text = gzip.decompress(path.read_bytes())
    r = subprocess.run(["dpkg-parsechangelog", "-l-", "-STimestamp"], input=text, capture_output=True, check=True)
    return int(r.stdout)


def licence(copyright_text, where):
    """The SPDX expression of what a copyright file grants for the whole of its package: the
    `Files: *` paragraph of a machine-readable file, else the sentence that grants it."""
    if copyright_text.startswith("Format: "):
        for paragraph in re.split(r"\n\s*\n", copyright_text):
            if re.search(r"^Files:\s*\*\s*$", paragraph, re.M):
                m = re.search(r"^License:\s*(\S.*?)\s*$", paragraph, re.M)
                if m:
                    names = re.split(r"\s+(or|and)\s+", m[1])
                    out = []
                    for item in names:
                        if item in ("or", "and"):
                            out.append(item.upper())
                        else:
                            spdx = DEBIAN_TO_SPDX.get(item, item)
                            if spdx is None:
                                sys.exit(f"provenance: {where}: no SPDX name for {item}")
                            out.append(spdx)
                    return " ".join(out)
    flat = " ".join(copyright_text.split())  # a sentence may be broken across lines
    for sentence, spdx in LICENCE_STATEMENTS:
        if sentence in flat:
            return spdx
    sys.exit(f"provenance: {where} names no licence that this script knows")


def deps_prefix(prefix):
    """The prefix's libraries: {relative path: entry}, each entry a dict."""
    entries = {}
    if not prefix:
        return entries
    for line in (pathlib.Path(prefix) / "provenance").read_text().splitlines():
        source, version, date, copyright, files = line.split("\t")
        entry = {"source": source, "version": version, "date": int(date),
                 "copyright": pathlib.Path(prefix) / copyright, "files": files.split(",")}
        for f in entry["files"]:
            entries[f] = entry
    return entries


def archives(map_path):
    """The archives from which the linker took members, as its map lists them."""
    text = pathlib.Path(map_path).read_text(errors="replace")
    end = text.find("\nMemory Configuration")
    head = text[:end] if end > 0 else text
    found = []
    for m in re.finditer(r"^(/[^\n( ]+\.a)\(", head, re.M):
        if m[1] not in found:
            found.append(m[1])
    return found


def shared_libraries(program):
    """The shared libraries an ELF program loads, as files of this machine."""
    r = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout)
    cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    files = []
    for name in needed:
        m = re.search(rf"^\s+{re.escape(name)} \(libc6,x86-64[^)]*\) => (\S+)$", cache, re.M)
        if not m:
            sys.exit(f"provenance: {name} is not among this machine's libraries")
        files.append(m[1])
    return files


def components(map_path, program, prefix, header_only):
    """One entry per Debian source package, with how it reached the program."""
    prefix_entries = deps_prefix(prefix)
    found = {}

    def add(entry, how, what):
        key = (entry["source"], entry["version"])
        item = found.setdefault(key, dict(entry, linkage=set(), parts=set()))
        item["linkage"].add(how)
        item["parts"].add(what)

    def from_machine(path, how):
        binary = owner(path)
        info = package(binary)
        info["copyright"] = doc_file(info["binary"], "copyright")
        info["date"] = changelog_date(info["binary"])
        add(info, how, info["binary"])

    def from_prefix(path, how):
        rel = os.path.relpath(os.path.realpath(path), os.path.realpath(prefix))
        for f, entry in prefix_entries.items():
            if rel == f or rel.startswith(f + "/"):
                add(entry, how, f)
                return True
        return False

    for path in archives(map_path) if map_path else []:
        if not (prefix and from_prefix(path, "static")):
            from_machine(path, "static")
    for path in header_only:
        if not (prefix and from_prefix(path, "header-only")):
            from_machine(path, "header-only")
    if program and open(program, "rb").read(4) == b"\x7fELF":
        for path in shared_libraries(program):
            from_machine(path, "shared")
    return sorted(found.values(), key=lambda c: c["source"])


def build_number(args):
    newest = int(args.epoch)
    for path in args.files:
        newest = max(newest, changelog_date(package(owner(path))["binary"]))
    for entry in deps_prefix(args.deps).values():
        newest = max(newest, entry["date"])
    day = time.gmtime(newest)
    print(f"{day.tm_year % 100}{day.tm_yday:03d}")


def purl(c):
    version = c["version"].replace("+", "%2B").replace("~", "%7E")
    return f"pkg:deb/debian/{c['source']}@{version}?arch=source"


def licence_entry(expression, valid_ids):
    if expression in valid_ids:
        return {"license": {"id": expression}}
    return {"expression": expression}


def sbom(args):
    download = pathlib.Path(args.download)
    digest = hashlib.sha256(download.read_bytes()).hexdigest()
    valid_ids = set(json.loads((pathlib.Path(args.schema_dir) / "spdx.SNAPSHOT.schema.json").read_text())["enum"])
    program = {
        "type": "application", "bom-ref": "nimbrel-link", "name": "nimbrel-link", "version": args.version,
        "supplier": {"name": "Nimbrel"},
        "licenses": [licence_entry("Apache-2.0", valid_ids)],
        "hashes": [{"alg": "SHA-256", "content": digest}],
        "properties": [{"name": "nimbrel:download", "value": download.name}],
    }
    parts = []
    for c in components(args.map, args.program, args.deps, args.header_only):
        text = pathlib.Path(c["copyright"]).read_text(errors="replace")
        ref = f"{c['source']}@{c['version']}"
        parts.append({
            "type": "library", "bom-ref": ref, "name": c["source"], "version": c["version"],
            "scope": "required",
            "licenses": [licence_entry(licence(text, c["copyright"]), valid_ids)],
            "purl": purl(c),
            "properties": [{"name": "nimbrel:linkage", "value": how} for how in sorted(c["linkage"])]
                          + [{"name": "nimbrel:part", "value": p} for p in sorted(c["parts"])],
        })
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{uuid.uuid5(NAMESPACE, digest)}",
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(args.epoch))),
            "component": program,
        },
        "components": parts,
        "dependencies": [{"ref": "nimbrel-link", "dependsOn": [p["bom-ref"] for p in parts]}]
                        + [{"ref": p["bom-ref"]} for p in parts],
    }
    out = pathlib.Path(args.out)
    partial = out.with_name(out.name + ".new")
    partial.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n")
    os.replace(partial, out)


def notices(args):
    parts = ["Third-party software in nimbrel-link\n"
             "====================================\n\n"
             "nimbrel-link is under the Apache License 2.0 (LICENSE.txt). The program file holds\n"
             "parts of the libraries below, each under the terms that follow its name, as the\n"
             "Debian source package that it was built from states them.\n"]
    for c in components(args.map, args.program, args.deps, args.header_only):
        title = f"{c['source']} {c['version']}"
        text = pathlib.Path(c["copyright"]).read_text(errors="replace").rstrip("\n")
        parts.append(f"\n\n{title}\n{'-' * len(title)}\n\n{text}\n")
    out = pathlib.Path(args.out)
    partial = out.with_name(out.name + ".new")
    partial.write_text("".join(parts))
    os.replace(partial, out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build-number")
    b.add_argument("--epoch", required=True)
    b.add_argument("--deps")
    b.add_argument("files", nargs="*")
    s = sub.add_parser("sbom")
    for name in ("--download", "--version", "--epoch", "--schema-dir", "--out"):
        s.add_argument(name, required=True)
    s.add_argument("--map")
    s.add_argument("--program")
    s.add_argument("--deps")
    s.add_argument("--header-only", nargs="*", default=[])
    n = sub.add_parser("notices")
    n.add_argument("--out", required=True)
    n.add_argument("--map", required=True)
    n.add_argument("--program")
    n.add_argument("--deps")
    n.add_argument("--header-only", nargs="*", default=[])
    args = parser.parse_args()
    {"build-number": build_number, "sbom": sbom, "notices": notices}[args.command](args)


if __name__ == "__main__":
    main()
