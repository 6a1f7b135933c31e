#!/usr/bin/env python3
"""The names ctest and the GoogleTest programs give every test: short, free of blanks and
parameter dumps, and the same on every run, so `ctest -R` finds a case by its name.

    tests/names/check_test_names.py <build folder>
"""
import json
import re
import subprocess
import sys

LONGEST_NAME = 120  # fits a terminal line with ctest's counters
BYTE_DUMP = re.compile(r"# GetParam\(\) = \d+-byte object")
INDEX_NAME = re.compile(r"^  \S+/\d+  # GetParam\(\)")


def main(build):
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    failures = []
    programs = set()
    for test in tests:
        name = test["name"]
        if len(name) > LONGEST_NAME:
            failures.append(f"longer than {LONGEST_NAME} characters: {name}")
        if re.search(r"[\s#]", name):
            failures.append(f"blank or comment in the name: {name}")
        command = test.get("command", [])
        if any(argument.startswith("--gtest_filter=") for argument in command[1:]):
            programs.add(command[0])
    if not programs:
        failures.append("no GoogleTest program among the tests")
    for program in sorted(programs):
        runs = [subprocess.run([program, "--gtest_list_tests"], check=True, capture_output=True,
                               text=True).stdout for _ in range(2)]
        if runs[0] != runs[1]:
            failures.append(f"{program}: two listings differ")
        for line in runs[0].splitlines():
            if BYTE_DUMP.search(line):
                failures.append(f"{program}: a parameter listed by its bytes (give its case a PrintTo): {line[:160]}")
            elif INDEX_NAME.match(line):
                failures.append(f"{program}: a case named by its index (give its suite a name generator): {line[:160]}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
