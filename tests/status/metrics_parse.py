#!/usr/bin/python3
"""Reads a document of tessaro-status in the Prometheus text format with
Debian's python3-prometheus-client parser and prints what the parser found,
one family and then its samples a line each:

    tessaro_status_up gauge
      tessaro_status_up 1
    tessaro_egress_packets counter
      tessaro_egress_packets_total{interface="eth0",rule_id="1"} 4

(labels sorted by name, their values as JSON strings; whole values without
a fraction).  The value of a
sample named *_timestamp_seconds prints as <time> once it is a whole number
of seconds after 2020.  Besides what the parser refuses, these make it exit
with status 1: a family without its HELP or TYPE line, a name without the
prefix tessaro_, a label other than rule_id, interface and kind, a counter
sample not ending in _total.

    metrics_parse.py FILE
"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

LABELS = {"rule_id", "interface", "kind"}


def value_text(name, value):
    if name.endswith("_timestamp_seconds"):
        if value != int(value) or value < 1577836800:
            raise ValueError(f"{name} is {value!r}, not a time after 2020 in whole seconds")
        return "<time>"
    return str(int(value)) if value == int(value) else repr(value)


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        text = file.read()
    lines = []
    for family in text_string_to_metric_families(text):
        if not family.name.startswith("tessaro_"):
            raise ValueError(f"{family.name} lacks the prefix tessaro_")
        if family.type == "unknown" or not family.documentation:
            raise ValueError(f"{family.name} lacks its HELP or TYPE line")
        lines.append(f"{family.name} {family.type}")
        for sample in family.samples:
            if not set(sample.labels) <= LABELS:
                raise ValueError(f"{sample.name} has the labels {sorted(sample.labels)}")
            if family.type == "counter" and not sample.name.endswith("_total"):
                raise ValueError(f"the counter sample {sample.name} does not end in _total")
            labels = ",".join(f"{key}={json.dumps(value, ensure_ascii=False)}"
                              for key, value in sorted(sample.labels.items()))
            lines.append(f"  {sample.name}{{{labels}}} {value_text(sample.name, sample.value)}"
                         if labels else f"  {sample.name} {value_text(sample.name, sample.value)}")
    print("\n".join(lines))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the parser's own complaints included
        print(f"metrics_parse: {type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)
