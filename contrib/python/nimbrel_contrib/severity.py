# SPDX-License-Identifier: Apache-2.0
"""The one vocabulary of severities that every helper shares: the words of monitoring
systems, mapped to the three severities that nimbrel-link knows."""

SEVERITIES = ("sev1", "sev2", "sev3")

WORDS = {
    "sev1": "critical crit fatal emergency emerg alert disaster high down page",
    "sev2": "warning warn error err average unknown unreachable major minor medium",
    "sev3": "info information informational notice debug ok up low recovery resolved none not_classified",
}

DEFAULT = {}
for _sev, _words in WORDS.items():
    for _w in _words.split():
        DEFAULT[_w.replace("_", " ")] = _sev


def normal(word):
    """A word as the vocabulary holds it: lower case; blanks, "-" and "_" as one blank."""
    return " ".join(word.lower().replace("_", " ").replace("-", " ").split())


def vocabulary(*maps):
    """The default words with WORD=SEV[,WORD=SEV...] texts added; ValueError on a bad one."""
    words = dict(DEFAULT)
    for text in maps:
        for item in text.split(","):
            word, sep, sev = item.partition("=")
            sev = sev.strip().lower()
            if not sep or not normal(word) or sev not in SEVERITIES:
                raise ValueError("wants WORD=sev1|sev2|sev3, not %r" % item)
            words[normal(word)] = sev
    return words


def severity(value, words=None, unknown=None):
    """The severity for a word: "" for no word, sev2 for one the vocabulary does not hold
    (after calling unknown(value), so the caller can say so)."""
    word = normal(value)
    if not word:
        return ""
    if word in ("1", "2", "3"):
        return "sev" + word
    if word in SEVERITIES:
        return word
    found = (DEFAULT if words is None else words).get(word)
    if found:
        return found
    if unknown:
        unknown(value)
    return "sev2"


def highest(sevs):
    """The most urgent of some severities (sev1 before sev3); sev2 when there are none."""
    return min(sevs, default="sev2")


def table():
    """The vocabulary as lines of help text; a word of two shows between quotes."""
    shown = lambda w: '"%s"' % w.replace("_", " ") if "_" in w else w
    return "\n".join("  %s  %s" % (sev, " ".join(map(shown, words.split()))) for sev, words in WORDS.items())
