# SPDX-License-Identifier: Apache-2.0
"""Durations as the helpers' options take them: 90s, 5m, 4h, 1d, 250ms, or seconds."""

import argparse
import re

UNITS = {"ms": 0.001, "s": 1, None: 1, "m": 60, "h": 3600, "d": 86400}


def duration(value):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s|m|h|d)?", value.strip())
    if not m:
        raise argparse.ArgumentTypeError("want a duration such as 90s, 5m or 4h")
    return float(m.group(1)) * UNITS[m.group(2)]
