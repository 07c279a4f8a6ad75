#!/usr/bin/python3
"""A peer for bench/peers_bench.sh: the exporter's five meter families served by the Python
client library's own HTTP server, beside the library's default process, platform and garbage
collector families.

    python_exporter.py PORT PROMFILE

PROMFILE holds the five families in the text format, as scraped from the exporter; every sample
in it is set once, so the values and label sets are the exporter's own. Serves 127.0.0.1:PORT
until it is killed.
"""
import signal
import sys

from prometheus_client import Gauge, start_http_server
from prometheus_client.parser import text_string_to_metric_families

FAMILIES = {
    "siemens_pac3100_voltage": ("Voltage in V", ["device", "phases"]),
    "siemens_pac3100_current": ("Current in A", ["device", "phase"]),
    "siemens_pac3100_apparent_power": ("Apparent Power in VA", ["device", "phase"]),
    "siemens_pac3100_active_power": ("Active Power in W", ["device", "phase"]),
    "siemens_pac3100_frequency": ("Frequency in Hz", ["device"]),
}


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: python_exporter.py PORT PROMFILE")
    port, promfile = int(sys.argv[1]), sys.argv[2]
    gauges = {name: Gauge(name, help_text, labels) for name, (help_text, labels) in FAMILIES.items()}
    with open(promfile, encoding="utf-8") as f:
        text = f.read()
    count = 0
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            gauges[sample.name].labels(**sample.labels).set(sample.value)
            count += 1
    if count != 32:
        sys.exit(f"python_exporter: {promfile} holds {count} samples, not 32")
    start_http_server(port, addr="127.0.0.1")
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
