# SPDX-License-Identifier: Apache-2.0
"""The helpers that wire nimbrel-link into monitoring systems: one vocabulary of
severities, one way to build an alert for `nimbrel-link send --stdin`, one way to run it
and read its outcome, and the programs built on them (the webhook receiver for
Alertmanager and Grafana, the cron wrapper, the textfile exporter of `status --json`).

The programs in /usr/libexec/nimbrel-link are thin entry points into this package.
"""
