#!/usr/bin/python3
"""Checks the Grafana dashboard against what powermeter_exporter serves.

dashboard_check.py DASHBOARD.json  exits 0 when the dashboard is sound, else
prints every problem and exits 1. Run with --self-test to try the checks on
broken copies of the dashboard.
"""
import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

METER_UNITS = {
    "siemens_pac3100_voltage": "volt",
    "siemens_pac3100_current": "amp",
    "siemens_pac3100_apparent_power": "voltamp",
    "siemens_pac3100_active_power": "watt",
    "siemens_pac3100_frequency": "hertz",
}
# Besides the meter families: the scrape's own "up", the process and run-time
# collectors and the exposition handler's counters.
SERVED_NAMES = set(METER_UNITS) | {"up"}
SERVED_PREFIXES = ("process_", "cxx_", "metrics_handler_")

PROMQL_WORDS = {
    "and", "or", "unless", "by", "without", "on", "ignoring", "group_left",
    "group_right", "bool", "offset", "inf", "nan", "atan2",
}


def metric_names(expr):
    """The metric names an expression selects."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`', '""', expr)
    text = re.sub(r"\{[^}]*\}", " ", text)
    text = re.sub(r"\[[^\]]*\]", " ", text)
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    names = []
    for m in re.finditer(r"(?<![\w$.:])[A-Za-z_:][\w:]*", text):
        word = m.group(0)
        follows = text[m.end():].lstrip()
        if word.lower() in PROMQL_WORDS or follows.startswith("("):
            continue
        names.append(word)
    return names


def template_expr(query):
    """The selector inside a label_values(...) variable query."""
    if isinstance(query, dict):
        query = query.get("query", "")
    m = re.fullmatch(r"\s*label_values\((.*),\s*\w+\s*\)\s*", query or "")
    return m.group(1) if m else query


def panels_of(dashboard):
    """Every panel with the repeat variable of the row it lies in."""
    row_repeat = None
    for panel in dashboard.get("panels", []):
        if panel.get("type") == "row":
            row_repeat = panel.get("repeat")
            for inner in panel.get("panels", []):
                yield inner, row_repeat
            continue
        yield panel, row_repeat


def selectors(expr):
    """The label matchers of each selector in an expression, spaces removed."""
    return [m.group(1).replace(" ", "") for m in re.finditer(r"\{([^}]*)\}", expr)]


# Every query keeps to the chosen job and sites, so that another job's "up" or one
# site's series never mix into a panel on a central store that holds them all.
SCOPE = ('job="$job"', 'site=~"$site"')


def unscoped(expr):
    """The matchers of SCOPE missing from some selector of expr (or from a bare name)."""
    missing = set()
    chosen = selectors(expr)
    if len(chosen) < len(metric_names(expr)):
        missing.update(SCOPE)
    for matchers in chosen:
        missing.update(m for m in SCOPE if m not in matchers.split(","))
    return sorted(missing)


def served(name):
    return name in SERVED_NAMES or name.startswith(SERVED_PREFIXES)


def expressions(dashboard):
    """(where, PromQL) of every panel query and query variable."""
    for var in dashboard.get("templating", {}).get("list", []):
        if var.get("type") == "query":
            yield f"variable {var.get('name')}", template_expr(var.get("query"))
    for panel, _ in panels_of(dashboard):
        for target in panel.get("targets", []):
            if target.get("expr"):
                yield f"panel {panel.get('title', '?')}", target["expr"]


def promql_problems(dashboard):
    """Parse errors of the queries, by promtool, with Grafana's variables filled in."""
    promtool = shutil.which("promtool")
    if not promtool:
        return []
    filled = []
    for where, expr in expressions(dashboard):
        expr = re.sub(r"\$__(rate_)?interval", "1m", expr)
        filled.append((where, re.sub(r"\$\{?\w+\}?", "x", expr)))
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:query{i}", "expr": e} for i, (_, e) in enumerate(filled)]}]}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "queries.yml")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(rules, f)  # JSON is YAML
        run = subprocess.run([promtool, "check", "rules", path], capture_output=True, text=True)
    if run.returncode == 0:
        return []
    return [f"promtool rejects a query: {run.stdout.strip()} {run.stderr.strip()}"]


def problems(text):
    try:
        dashboard = json.loads(text)
    except json.JSONDecodeError as err:
        return [f"not valid JSON: {err}"]
    found = []
    variables = {v.get("name"): v for v in dashboard.get("templating", {}).get("list", [])}
    for name in ("job", "site", "instance", "device"):
        if name not in variables:
            found.append(f"no template variable '{name}'")
    for where, expr in expressions(dashboard):
        # A variable's own query lists its choices, so it is not filtered by them.
        own = f'"${where.removeprefix("variable ")}"'
        for matcher in unscoped(expr):
            if not matcher.endswith(own):
                found.append(f"{where}: does not select {matcher}")
    for name, var in variables.items():
        if var.get("type") == "query":
            for metric in metric_names(template_expr(var.get("query"))):
                if not served(metric):
                    found.append(f"variable {name}: metric {metric} is not served")

    per_device = set()
    for panel, repeat in panels_of(dashboard):
        title = panel.get("title", "?")
        unit = panel.get("fieldConfig", {}).get("defaults", {}).get("unit")
        for target in panel.get("targets", []):
            expr = target.get("expr", "")
            for metric in metric_names(expr):
                if not served(metric):
                    found.append(f"panel {title}: metric {metric} is not served")
                want = METER_UNITS.get(metric)
                if want and panel.get("type") == "timeseries" and unit != want:
                    found.append(f"panel {title}: unit {unit} for {metric}, want {want}")
                if want and repeat == "device":
                    if 'device="$device"' not in expr.replace(" ", ""):
                        found.append(f"panel {title}: does not select device=\"$device\"")
                    kind = metric
                    if metric == "siemens_pac3100_voltage":
                        kind += "_N" if "_N" in expr else "_LL" if "A_B" in expr else ""
                    per_device.add(kind)
    wanted = {"siemens_pac3100_voltage_N", "siemens_pac3100_voltage_LL"} | (
        set(METER_UNITS) - {"siemens_pac3100_voltage"})
    for kind in sorted(wanted - per_device):
        found.append(f"no per-device panel for {kind}")
    return found + promql_problems(dashboard)


class DashboardChecks(unittest.TestCase):
    """The checks catch the faults they are there for."""

    path = None

    def setUp(self):
        with open(self.path, encoding="utf-8") as f:
            self.text = f.read()
        self.dashboard = json.loads(self.text)

    def broken(self, change):
        dashboard = copy.deepcopy(self.dashboard)
        change(dashboard)
        return problems(json.dumps(dashboard))

    def test_real_dashboard_passes(self):
        self.assertEqual(problems(self.text), [])

    def test_faults_are_found(self):
        def first_meter_panel(d):
            return next(p for p, r in panels_of(d) if r == "device" and p.get("targets"))

        def rename_metric(d):
            t = first_meter_panel(d)["targets"][0]
            t["expr"] = t["expr"].replace("siemens_pac3100_voltage", "siemens_pac3100_voltages")

        def wrong_unit(d):
            first_meter_panel(d)["fieldConfig"]["defaults"]["unit"] = "watt"

        def drop_frequency(d):
            d["panels"] = [p for p in d["panels"] if p.get("title") != "Frequency"]

        def unfiltered_device(d):
            t = first_meter_panel(d)["targets"][0]
            t["expr"] = t["expr"].replace('device="$device"', 'device=~".+"')

        def bad_syntax(d):
            t = first_meter_panel(d)["targets"][0]
            t["expr"] = "rate(" + t["expr"]

        def drop_variable(d):
            d["templating"]["list"] = [v for v in d["templating"]["list"] if v["name"] != "device"]

        def drop_site_variable(d):
            d["templating"]["list"] = [v for v in d["templating"]["list"] if v["name"] != "site"]

        def exporter_panel(d):
            return next(p for p, r in panels_of(d) if p.get("title") == "Exporter up")

        def up_of_every_job(d):
            t = exporter_panel(d)["targets"][0]
            t["expr"] = t["expr"].replace('job="$job",', "")

        def every_site(d):
            t = first_meter_panel(d)["targets"][0]
            t["expr"] = t["expr"].replace('site=~"$site",', "")

        cases = [
            ("misspelt metric", rename_metric, "siemens_pac3100_voltages is not served"),
            ("unit of another quantity", wrong_unit, "unit watt for siemens_pac3100_voltage"),
            ("frequency panel missing", drop_frequency, "no per-device panel for siemens_pac3100_frequency"),
            ("row panel not per device", unfiltered_device, 'does not select device="$device"'),
            ("no device variable", drop_variable, "no template variable 'device'"),
            ("no site variable", drop_site_variable, "no template variable 'site'"),
            ("up of every job", up_of_every_job, 'panel Exporter up: does not select job="$job"'),
            ("meter panel of every site", every_site, 'does not select site=~"$site"'),
        ]
        if shutil.which("promtool"):
            cases.append(("query that does not parse", bad_syntax, "promtool rejects a query"))
        for name, change, expected in cases:
            with self.subTest(name):
                self.assertTrue(any(expected in p for p in self.broken(change)),
                                f"{name}: {self.broken(change)}")

    def test_invalid_json_is_found(self):
        self.assertIn("not valid JSON", problems(self.text[:-2])[0])

    def test_metric_names_of_expressions(self):
        cases = [
            ('up{instance=~"$instance"}', ["up"]),
            ('rate(process_cpu_seconds_total{job="x"}[$__rate_interval])', ["process_cpu_seconds_total"]),
            ('sum by (device) (siemens_pac3100_active_power) / 1e3', ["siemens_pac3100_active_power"]),
            ('a == 0 and on (job, instance) b offset 5m', ["a", "b"]),
            ('siemens_pac3100_frequency{device="device0"} > bool 0', ["siemens_pac3100_frequency"]),
        ]
        for expr, names in cases:
            with self.subTest(expr):
                self.assertEqual(metric_names(expr), names)


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        DashboardChecks.path = argv[2]
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(DashboardChecks)
        return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1
    if len(argv) != 2:
        print("usage: dashboard_check.py [--self-test] DASHBOARD.json", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        found = problems(f.read())
    for p in found:
        print(f"{argv[1]}: {p}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
