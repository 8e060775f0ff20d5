#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the Windows Package Manager manifest of a release (scripts/release): the three
files of a multi-file manifest, schema 1.6.0 (version, installer, default locale), in
OUT/manifests/n/Nimbrel/NimbrelLink/VERSION/, the layout of a winget source. The installer
is the signed MSI, named by its URL, SHA-256 and product code.

Usage: winget.py OUT VERSION MSI URL PRODUCT-CODE RELEASE-DATE
"""

import hashlib
import json
import os
import pathlib
import sys

IDENTIFIER = "Nimbrel.NimbrelLink"
MANIFEST_VERSION = "1.6.0"


def scalar(value):
    # JSON's quoted strings are YAML's double-quoted scalars: nothing in a value is read
    # as YAML syntax.
    return json.dumps(value, ensure_ascii=False) if isinstance(value, str) else str(value)


def emit(fields, indent=""):
    lines = []
    for key, value in fields.items():
        if isinstance(value, list):
            lines.append(f"{indent}{key}:")
            for item in value:
                if isinstance(item, dict):
                    inner = emit(item, indent + "  ")
                    lines.append(f"{indent}- {inner[0].lstrip()}")
                    lines.extend(inner[1:])
                else:
                    lines.append(f"{indent}- {scalar(item)}")
        else:
            lines.append(f"{indent}{key}: {scalar(value)}")
    return lines


def write(folder, name, kind, fields):
    head = f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}.{MANIFEST_VERSION}.schema.json"
    text = "\n".join([head, "", *emit(fields)]) + "\n"
    path = folder / name
    partial = path.with_name(path.name + ".new")
    partial.write_text(text, encoding="utf-8")
    os.replace(partial, path)


def main(out, version, msi, url, product_code, release_date):
    digest = hashlib.sha256(pathlib.Path(msi).read_bytes()).hexdigest().upper()
    folder = pathlib.Path(out) / "manifests" / "n" / "Nimbrel" / "NimbrelLink" / version
    folder.mkdir(parents=True, exist_ok=True)
    common = {"PackageIdentifier": IDENTIFIER, "PackageVersion": version}
    write(folder, f"{IDENTIFIER}.yaml", "version",
          {**common, "DefaultLocale": "en-US", "ManifestType": "version", "ManifestVersion": MANIFEST_VERSION})
    write(folder, f"{IDENTIFIER}.installer.yaml", "installer", {
        **common,
        "MinimumOSVersion": "10.0.0.0",
        "InstallerType": "msi",
        "Scope": "machine",
        "InstallModes": ["interactive", "silent", "silentWithProgress"],
        "UpgradeBehavior": "install",
        "Commands": ["nimbrel-link"],
        "ReleaseDate": release_date,
        "Installers": [{
            "Architecture": "x64",
            "InstallerUrl": url,
            "InstallerSha256": digest,
            "ProductCode": product_code,
        }],
        "ManifestType": "installer",
        "ManifestVersion": MANIFEST_VERSION,
    })
    write(folder, f"{IDENTIFIER}.locale.en-US.yaml", "defaultLocale", {
        **common,
        "PackageLocale": "en-US",
        "Publisher": "Nimbrel",
        "PublisherUrl": "https://nimbrel.example/",
        "PackageName": "nimbrel-link",
        "PackageUrl": "https://nimbrel.example/link/",
        "License": "Apache-2.0",
        "ShortDescription": "Puts alerts from this machine on the board of a phone",
        "Moniker": "nimbrel-link",
        "Tags": ["alerting", "monitoring", "notifications"],
        "ManifestType": "defaultLocale",
        "ManifestVersion": MANIFEST_VERSION,
    })
    print(folder)


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(*sys.argv[1:])
