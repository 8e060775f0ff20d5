# SPDX-License-Identifier: Apache-2.0
"""The receiver's Prometheus metrics, on a registry of its own."""

import time

from prometheus_client import (CollectorRegistry, Counter, Gauge, Histogram, PlatformCollector,
                               ProcessCollector, generate_latest)
from prometheus_client.exposition import CONTENT_TYPE_LATEST

# Outcomes of a notification, as answered: stored (2xx, a state new to the outbox),
# duplicate (2xx, that state waits already or the phones have it), retry (503: it cannot be
# stored, or the configuration cannot be read), refused (422: no retry mends it), rejected
# (4xx: not a notification, no token, too large, too slow).
NOTIFICATION_OUTCOMES = ("stored", "duplicate", "retry", "refused", "rejected")
ALERT_OUTCOMES = ("stored", "duplicate", "truncated")
# Outcomes of a delivery of one state from the outbox: delivered (every phone took it),
# partial (some did; the others are tried again), failed (none did; tried again), refused
# (no retry mends it), superseded (a newer state came meanwhile).
DELIVERY_OUTCOMES = ("delivered", "partial", "failed", "refused", "superseded")


class Metrics:
    def __init__(self):
        self.registry = CollectorRegistry()
        ProcessCollector(registry=self.registry)
        PlatformCollector(registry=self.registry)
        r = self.registry
        self.notifications = Counter("nimbrel_webhook_notifications", "Notifications received, by outcome.",
                                     ["outcome"], registry=r)
        self.alerts = Counter("nimbrel_webhook_alerts", "Alerts in the notifications received, by outcome.",
                              ["outcome"], registry=r)
        self.answers = Histogram("nimbrel_webhook_answer_seconds",
                                 "Time from a notification's request head to its answer.", registry=r,
                                 buckets=(0.001, 0.0025, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25, 1, 2.5, 10))
        self.deliveries = Counter("nimbrel_webhook_deliveries", "Deliveries of a state from the outbox, by outcome.",
                                  ["outcome"], registry=r)
        self.retries = Counter("nimbrel_webhook_delivery_retries", "Deliveries that tried a state again.",
                               registry=r)
        self.given_up = Counter("nimbrel_webhook_given_up", "States given up at their maximum age.", registry=r)
        self.depth = Gauge("nimbrel_webhook_outbox_depth", "States waiting in the outbox.", registry=r)
        self.oldest = Gauge("nimbrel_webhook_outbox_oldest_seconds",
                            "Age of the oldest state waiting in the outbox (0 when none waits).", registry=r)
        self.outbox_writable = Gauge("nimbrel_webhook_outbox_writable",
                                     "1 while the outbox takes writes, 0 since one failed.", registry=r)
        self.connections = Gauge("nimbrel_webhook_connections", "Client connections open.", registry=r)
        self.connections_closed = Counter("nimbrel_webhook_connections_capped",
                                          "Connections closed at the connection cap, by which.", ["which"],
                                          registry=r)
        self.delivery_runs = Histogram("nimbrel_webhook_delivery_seconds",
                                       "Time of one run of nimbrel-link send, by whether a phone took the alert.",
                                       ["taken"], registry=r,
                                       buckets=(0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120))
        self.last_success = Gauge("nimbrel_webhook_last_success_timestamp_seconds",
                                  "When a phone last took an alert from this receiver (Unix time).", registry=r)
        self.in_flight = Gauge("nimbrel_webhook_deliveries_in_flight", "Runs of nimbrel-link send going on.",
                               registry=r)
        for outcome in NOTIFICATION_OUTCOMES:
            self.notifications.labels(outcome)
        for outcome in ALERT_OUTCOMES:
            self.alerts.labels(outcome)
        for outcome in DELIVERY_OUTCOMES:
            self.deliveries.labels(outcome)
        for which in ("idle", "new"):
            self.connections_closed.labels(which)
        for taken in ("true", "false"):
            self.delivery_runs.labels(taken)
        self.outbox_writable.set(1)

    def delivered(self, seconds, taken):
        self.delivery_runs.labels("true" if taken else "false").observe(seconds)
        if taken:
            self.last_success.set(time.time())

    def exposition(self):
        return generate_latest(self.registry), CONTENT_TYPE_LATEST
