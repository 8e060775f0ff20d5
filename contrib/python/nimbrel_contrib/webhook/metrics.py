# SPDX-License-Identifier: Apache-2.0
"""The receiver's Prometheus metrics, on a registry of its own."""

import time

from prometheus_client import (CollectorRegistry, Counter, Gauge, Histogram, PlatformCollector,
                               ProcessCollector, generate_latest)
from prometheus_client.exposition import CONTENT_TYPE_LATEST

# Outcomes of a notification, as answered: delivered (2xx, a phone took it), duplicate
# (2xx, delivered before), retry (503), refused (4xx: a delivery that a retry will not
# mend), rejected (4xx: not a notification, no token, too large, too slow).
NOTIFICATION_OUTCOMES = ("delivered", "duplicate", "retry", "refused", "rejected")
ALERT_OUTCOMES = ("delivered", "duplicate", "failed", "not_tried", "truncated")


class Metrics:
    def __init__(self):
        self.registry = CollectorRegistry()
        ProcessCollector(registry=self.registry)
        PlatformCollector(registry=self.registry)
        self.notifications = Counter("nimbrel_webhook_notifications", "Notifications received, by outcome.",
                                     ["outcome"], registry=self.registry)
        self.alerts = Counter("nimbrel_webhook_alerts", "Alerts in the notifications received, by outcome.",
                              ["outcome"], registry=self.registry)
        self.deliveries = Histogram("nimbrel_webhook_delivery_seconds",
                                    "Time of one run of nimbrel-link send, by whether a phone took the alert.",
                                    ["taken"], registry=self.registry,
                                    buckets=(0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120))
        self.last_success = Gauge("nimbrel_webhook_last_success_timestamp_seconds",
                                  "When a phone last took an alert from this receiver (Unix time).",
                                  registry=self.registry)
        self.in_flight = Gauge("nimbrel_webhook_deliveries_in_flight", "Runs of nimbrel-link send going on.",
                               registry=self.registry)
        for outcome in NOTIFICATION_OUTCOMES:
            self.notifications.labels(outcome)
        for outcome in ALERT_OUTCOMES:
            self.alerts.labels(outcome)
        for taken in ("true", "false"):
            self.deliveries.labels(taken)

    def delivered(self, seconds, taken):
        self.deliveries.labels("true" if taken else "false").observe(seconds)
        if taken:
            self.last_success.set(time.time())

    def exposition(self):
        return generate_latest(self.registry), CONTENT_TYPE_LATEST
