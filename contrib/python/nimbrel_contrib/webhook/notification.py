# SPDX-License-Identifier: Apache-2.0
"""What the phones get for one webhook notification of Alertmanager or Grafana: one alert
for the whole group (the default), or one alert for each alert of the group."""

import datetime
import hashlib
import json
import re
import urllib.parse
from dataclasses import dataclass, field

from .. import alert as alerts
from .. import severity

MAX_ALERTS = 1000  # alerts read from one notification; more are counted, not listed


class NotANotification(ValueError):
    pass


def _text(value):
    return value if isinstance(value, str) else ""


def _strings(value):
    return {k: v for k, v in value.items() if isinstance(k, str) and isinstance(v, str)} \
        if isinstance(value, dict) else {}


@dataclass
class Alert:
    status: str
    labels: dict
    annotations: dict
    starts_at: str
    fingerprint: str
    urls: dict  # generatorURL, panelURL, dashboardURL, silenceURL, as given

    @property
    def resolved(self):
        return self.status.lower() == "resolved"

    @property
    def name(self):
        return self.labels.get("alertname") or "alert"


@dataclass
class Notification:
    status: str
    group_key: str
    receiver: str
    external_url: str
    group_labels: dict
    common_labels: dict
    common_annotations: dict
    truncated: int       # alerts the sender left out (truncatedAlerts) or this did
    alerts: list = field(default_factory=list)
    unlisted_firing: int = 0  # of those, the ones still firing (as far as can be told)

    @property
    def resolved(self):
        if self.unlisted_firing:
            return False
        return self.status.lower() == "resolved" or (self.alerts and all(a.resolved for a in self.alerts))


def parse(payload):
    """The notification in a decoded JSON body; NotANotification when it is none."""
    if not isinstance(payload, dict) or not isinstance(payload.get("alerts"), list):
        raise NotANotification("no alerts list: not a notification")
    given = [a for a in payload["alerts"] if isinstance(a, dict)]
    truncated = payload.get("truncatedAlerts")
    truncated = truncated if isinstance(truncated, int) and truncated > 0 else 0
    status = _text(payload.get("status"))
    # The sender does not say which of the alerts it left out still fire: while the group
    # fires, they count as firing (the sender's own title counts them so).
    unlisted_firing = truncated if status.lower() != "resolved" else 0
    truncated += max(0, len(given) - MAX_ALERTS)
    unlisted_firing += sum(1 for a in given[MAX_ALERTS:]
                           if (_text(a.get("status")) or status).lower() != "resolved")
    parsed = []
    for a in given[:MAX_ALERTS]:
        labels = _strings(a.get("labels"))
        fingerprint = _text(a.get("fingerprint"))
        if not fingerprint:
            canon = json.dumps(sorted(labels.items()), separators=(",", ":")).encode()
            fingerprint = hashlib.sha256(canon).hexdigest()[:16]
        parsed.append(Alert(status=_text(a.get("status")) or status, labels=labels,
                            annotations=_strings(a.get("annotations")), starts_at=_text(a.get("startsAt")),
                            fingerprint=fingerprint,
                            urls={k: _text(a.get(k)) for k in ("generatorURL", "panelURL", "dashboardURL",
                                                               "silenceURL")}))
    return Notification(status=status, group_key=_text(payload.get("groupKey")),
                        receiver=_text(payload.get("receiver")), external_url=_text(payload.get("externalURL")),
                        group_labels=_strings(payload.get("groupLabels")),
                        common_labels=_strings(payload.get("commonLabels")),
                        common_annotations=_strings(payload.get("commonAnnotations")),
                        truncated=truncated, alerts=parsed, unlisted_firing=unlisted_firing)


@dataclass
class Rules:
    """How alerts become phone alerts: where the severity is, and its words."""
    severity_label: str = "severity"
    words: dict = field(default_factory=lambda: dict(severity.DEFAULT))
    unknown: object = None  # called with a severity word the vocabulary does not hold

    def sev(self, a):
        if a.resolved:
            return "sev3"
        return severity.severity(a.labels.get(self.severity_label, ""), self.words, self.unknown) or "sev2"


def group_sev(n, rules):
    if n.resolved:
        return "sev3"
    return severity.highest(rules.sev(a) for a in n.alerts if not a.resolved)


def started(a):
    """startsAt as operators read it: 2024-05-01 10:00 UTC."""
    # Alertmanager writes nanoseconds; the reader takes at most microseconds.
    text = re.sub(r"(\.\d{6})\d+", r"\1", a.starts_at).replace("Z", "+00:00")
    try:
        t = datetime.datetime.fromisoformat(text)
    except ValueError:
        return a.starts_at
    if t.tzinfo is None:
        return a.starts_at
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def title(n):
    """[FIRING:2] HighLatency job=web, or [RESOLVED] HighLatency job=web."""
    labels = n.group_labels or {k: v for k, v in n.common_labels.items() if k == "alertname"}
    words = [labels["alertname"]] if "alertname" in labels else []
    words += ["%s=%s" % (k, labels[k]) for k in sorted(labels) if k != "alertname"]
    if not words:
        names = sorted({a.name for a in n.alerts})
        words = names[:1] + (["and others"] if len(names) > 1 else [])
    firing = sum(1 for a in n.alerts if not a.resolved) + n.unlisted_firing
    head = "[RESOLVED]" if n.resolved else "[FIRING:%d]" % firing
    return " ".join([head] + words)


def line(a):
    """One alert in the detail: name, instance, summary, since when."""
    text = "- " + alerts.cut_line(a.name, 80)
    instance = a.labels.get("instance")
    if instance:
        text += " on " + alerts.cut_line(instance, 80)
    summary = a.annotations.get("summary") or a.annotations.get("description", "").split("\n")[0]
    if summary:
        text += ": " + alerts.cut_line(alerts.clean(summary, one_line=True))
    if a.starts_at:
        text += " (since %s)" % alerts.cut_line(started(a), 40)
    return text


def detail(n, budget):
    """The alerts of the group, firing then resolved, as many as fit in budget bytes (as
    nimbrel-link writes them); the rest, and those the sender left out, counted."""
    firing = [a for a in n.alerts if not a.resolved]
    resolved = [a for a in n.alerts if a.resolved]
    out, used, listed = [], 0, 0
    reserve = 64  # for the line that counts what is left out
    for head, group in (("firing", firing), ("resolved", resolved)):
        if not group:
            continue
        for i, text in enumerate([head + " (%d):" % len(group)] + [line(a) for a in group]):
            size = alerts.written(text) + 2
            if used + size > budget - reserve:
                break
            out.append(text)
            used += size
            listed += i > 0
        else:
            continue
        break
    more = len(n.alerts) - listed + n.truncated
    if more:
        out.append("\u2026 and %d more" % more)
    return "\n".join(out)


def silence_url(n):
    """Alertmanager's page for silencing this group, when its address is known."""
    if not n.external_url.startswith(("http://", "https://")):
        return ""
    labels = n.group_labels or n.common_labels
    matchers = ",".join('%s="%s"' % (k, labels[k].replace("\\", "\\\\").replace('"', '\\"')) for k in sorted(labels))
    return n.external_url.rstrip("/") + "/#/silences/new?filter=" + urllib.parse.quote("{" + matchers + "}")


def group_link(n):
    first = n.alerts[0] if n.alerts else None
    return (n.common_annotations.get("runbook_url")
            or (first and (first.urls["panelURL"] or first.urls["dashboardURL"] or first.urls["generatorURL"]))
            or silence_url(n))


def group_key(n):
    """The phone alert's key for a group: the same for each notification of the group, so
    the phone keeps one alert for it and sees it resolve."""
    group = n.group_key or json.dumps(sorted((n.group_labels or n.common_labels).items()))
    return "am|group|" + hashlib.sha256(group.encode("utf-8", "surrogateescape")).hexdigest()[:16]


def service(labels):
    return labels.get("service") or labels.get("job", "")


def for_group(n, rules, topic=""):
    """The fields of the one phone alert for the whole notification."""
    fields = {"sev": group_sev(n, rules), "service": service(n.common_labels), "title": title(n),
              "topic": topic, "link": group_link(n), "key": group_key(n)}
    used = sum(alerts.written(v) + len(k) + 6 for k, v in fields.items())
    fields["detail"] = detail(n, alerts.ALERT_MAX - used - len('"detail":"",'))
    return fields


def for_alert(a, rules, topic=""):
    """The fields of the phone alert for one alert of a notification."""
    title_ = a.annotations.get("summary") or a.name
    if a.resolved:
        title_ = "resolved: " + title_
    text = a.annotations.get("description", "")
    if not text:
        text = " ".join("%s=%s" % (k, a.labels[k]) for k in sorted(a.labels) if k != "alertname")
    link = (a.annotations.get("runbook_url") or a.urls["panelURL"] or a.urls["dashboardURL"]
            or a.urls["generatorURL"])
    return {"sev": rules.sev(a), "service": service(a.labels), "title": title_, "detail": text,
            "link": link, "topic": topic, "key": "am|" + a.fingerprint}


def for_the_rest(n, count, topic=""):
    """One phone alert standing for the alerts of a notification past --max-alerts."""
    return {"sev": "sev2", "title": "%d more alerts in this notification" % count,
            "detail": "group %s; see Alertmanager for all of them" % (n.group_key or "(no group key)"),
            "link": n.external_url, "topic": topic,
            "key": "am|more|" + hashlib.sha256(n.group_key.encode("utf-8", "surrogateescape")).hexdigest()[:16]}


def group_state(n):
    """What a group's phone alert says, as compared with what the phones took: its alerts
    with their statuses (and starts: an alert that fired anew is news), and how many the
    sender left out; not the text, whose words may change while the state does not."""
    alerts = sorted((a.fingerprint, a.status.lower(), a.starts_at.strip()) for a in n.alerts)
    return digest_of("group", alerts, n.truncated, n.unlisted_firing)


def alert_state(a):
    return digest_of("alert", a.status.lower(), a.starts_at.strip())


def rest_state(count):
    return digest_of("rest", count)


def digest_of(*parts):
    return hashlib.sha256(json.dumps(parts, separators=(",", ":")).encode("utf-8", "surrogateescape")).hexdigest()


def built(fields):
    """The JSON text for `send --stdin`."""
    return alerts.json_text(alerts.make(fields, words={}, detail_budget=alerts.ALERT_MAX))
