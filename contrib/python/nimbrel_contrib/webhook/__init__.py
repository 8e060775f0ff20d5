# SPDX-License-Identifier: Apache-2.0
"""nimbrel-webhook: Alertmanager and Grafana notifications to the phones, as a service."""
