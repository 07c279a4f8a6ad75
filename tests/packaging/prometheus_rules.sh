#!/usr/bin/env bash
# The example configurations (one server; agent and central) and the alerting rules load in
# Prometheus, and the rules fire (and stay quiet) as their unit tests expect.
set -euo pipefail
command -v promtool >/dev/null 2>&1 || { echo "SKIP: promtool not installed"; exit 77; }
cd "$PME_SOURCE_DIR/packaging/prometheus"
promtool check config prometheus.yml agent.yml central.yml
promtool check rules alerts.yml
promtool test rules alerts_test.yml
