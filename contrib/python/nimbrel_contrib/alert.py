# SPDX-License-Identifier: Apache-2.0
"""One alert for `nimbrel-link send --stdin`, built from text that nobody controls.

Text is made safe to show (bad bytes replaced, terminal control sequences dropped), one-line
fields are kept to one line of at most 200 characters, and the detail is cut to a budget
counted as nimbrel-link writes it, so that the alert stays under the program's size limit.
"""

import re

from . import severity as severities

# Members of nimbrel-link's stdin object, in the order the program writes an alert.
ORDER = ("sev", "service", "title", "detail", "source", "topic", "link", "key")
ALIASES = {"severity": "sev", "message": "title", "dedupekey": "key", "dedupe_key": "key"}

LINE_MAX = 200          # characters in a one-line field
LINK_MAX = 2048         # a longer link is dropped: a cut URL points nowhere
DETAIL_BUDGET = 16384   # bytes of detail as nimbrel-link writes it, escapes included
# nimbrel-link takes an alert of at most 61440 bytes as it writes it; what the helpers
# build stays under this, leaving room for the source and time that the program adds.
ALERT_MAX = 61440 - 1024

_ESCAPE_SEQ = re.compile(r"\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)?|[@-Z\\-_])")
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def clean(raw, one_line):
    """UTF-8 text that is safe to show: bad bytes replaced, control sequences dropped."""
    text = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else raw
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    text = _ESCAPE_SEQ.sub("", text)
    text = _CONTROL.sub("", text)
    if one_line:
        return " ".join(text.split())
    return "\n".join(line.rstrip() for line in text.split("\n")).strip("\n")


def written_size(ch):
    """Bytes that nimbrel-link's JSON writer spends on one character."""
    if ch in '"\\\n\t':
        return 2
    if ch in "<>&\u2028\u2029" or ord(ch) < 0x20:
        return 6
    return len(ch.encode("utf-8", "surrogatepass"))


def written(text):
    return sum(written_size(c) for c in text)


def cut_line(text, most=LINE_MAX):
    if len(text) <= most:
        return text
    return text[:most - 1].rstrip() + "\u2026"


def cut_detail(text, keep_end=False, budget=DETAIL_BUDGET):
    sizes = [written_size(c) for c in text]
    if sum(sizes) <= budget:
        return text
    room = budget - 64  # for the note that says how much went
    used = n = 0
    for s in (reversed(sizes) if keep_end else sizes):
        if used + s > room:
            break
        used += s
        n += 1
    gone = len(text) - n
    if keep_end:
        return "\u2026 (%d characters cut)\n%s" % (gone, text[len(text) - n:])
    return "%s\n\u2026 (%d characters cut)" % (text[:n], gone)


def _json_char(c):
    if c == '"':
        return '\\"'
    if c == "\\":
        return "\\\\"
    if c == "\n":
        return "\\n"
    if c == "\t":
        return "\\t"
    if ord(c) < 0x20 or c in "\u2028\u2029":
        return "\\u%04x" % ord(c)
    return c


def json_text(alert):
    """The alert as one line of JSON: what JSON requires escaped, the rest kept as UTF-8."""
    members = ('"%s":"%s"' % (name, "".join(map(_json_char, value))) for name, value in alert.items())
    return ("{" + ",".join(members) + "}\n").encode("utf-8", "surrogateescape")


def fields_of(pairs):
    """(name, value) pairs with aliases resolved; a field given twice keeps the later value.
    KeyError names a field that an alert does not have."""
    fields = {}
    for name, value in pairs:
        key = ALIASES.get(name.lower(), name.lower())
        if key not in ORDER:
            raise KeyError(name)
        fields[key] = value
    return fields


def make(fields, words=None, keep_end=False, detail_budget=DETAIL_BUDGET, warn=None):
    """The alert (a dict in nimbrel-link's member order) for fields given as text or bytes.
    warn(text) hears of an unknown severity word and of a link dropped for its length."""
    alert = {}
    for name in ORDER:
        if name not in fields:
            continue
        text = clean(fields[name], one_line=(name != "detail"))
        if name == "sev":
            unknown = (lambda v: warn("severity %r is not one this knows; sending sev2" % v)) if warn else None
            text = severities.severity(text, words, unknown)
        elif name == "detail":
            text = cut_detail(text, keep_end, detail_budget)
        elif name == "link":
            if len(text) > LINK_MAX:
                if warn:
                    warn("link dropped: longer than %d characters" % LINK_MAX)
                text = ""
        else:
            text = cut_line(text)
        if text:
            alert[name] = text
    return alert
