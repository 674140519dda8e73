#!/usr/bin/env python3
"""Reads what the host wrote, for the php-fpm tests, and prints it as JSON on standard output.

  check_records.py audit SCHEMA FILE...  every line of the audit logs checked against the schema:
                                         {"records": N, "invalid": ["FILE:LINE: why", ...]}
  check_records.py prom FILE             the metrics file parsed by prometheus_client's text parser:
                                         {"samples": [{"name", "labels", "value"}, ...]}; exit 1
                                         with the parser's error when the file does not parse
"""
import json
import sys


def audit(schema_path, paths):
    import jsonschema

    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    records, invalid = 0, []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        lines = data.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        elif lines:
            invalid.append(f"{path}: does not end with a whole line")
        for number, line in enumerate(lines, 1):
            try:
                record = json.loads(line.decode("utf-8"))
            except (UnicodeDecodeError, json.JSONDecodeError) as e:
                invalid.append(f"{path}:{number}: not JSON: {e}")
                continue
            records += 1
            for error in validator.iter_errors(record):
                invalid.append(f"{path}:{number}: {error.message}")
    print(json.dumps({"records": records, "invalid": invalid}))
    return 0


def prom(path):
    from prometheus_client.parser import text_string_to_metric_families

    with open(path, encoding="utf-8") as f:
        text = f.read()
    samples = []
    try:
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                samples.append({"name": s.name, "labels": dict(s.labels), "value": s.value})
    except Exception as e:  # the parser raises ValueError and others on a malformed file
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    if not text.endswith("\n"):
        print(f"{path}: does not end with a whole line", file=sys.stderr)
        return 1
    print(json.dumps({"samples": samples}))
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "audit":
        sys.exit(audit(sys.argv[2], sys.argv[3:]))
    if len(sys.argv) == 3 and sys.argv[1] == "prom":
        sys.exit(prom(sys.argv[2]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
