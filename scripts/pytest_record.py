"""Whether a pytest run ran to its end. The plugin half keeps pytest's own
account of the run (what it collected, each test's outcome by phase) and
writes it as a record when the session finishes; the checker half passes a
run only when that record exists and shows every collected test run, none
failed and no collection error.

pytest's exit status alone cannot tell: a test that ends the interpreter
(os._exit(0), a library that exits quietly, a killed wine process) ends the
run with whatever status it gives, and then no record is written at all.
JUnit XML would do, but pytest's writer asks platform.node() for the host
name, which under wine 8 aborts the Windows interpreter (its WMI query needs
propsys.VariantToString, which wine lacks).

    python -m pytest ... -p scripts.pytest_record --run-record=RECORD
    python scripts/pytest_record.py RECORD STATUS [LABEL]

STATUS is pytest's exit status, passed on so that one command judges both.
"""

import json
import os
import sys


def pytest_addoption(parser):
    parser.addoption("--run-record", metavar="PATH",
                     help="write the run's account (collected, outcomes) to PATH at its end")


def pytest_configure(config):
    if config.getoption("run_record"):
        config.pluginmanager.register(Recorder(config.getoption("run_record")), "run-recorder")


class Recorder:
    def __init__(self, path):
        self.path = path
        self.collected = None
        self.collect_errors = []
        self.tests = {}  # nodeid -> {phase: outcome}

    def pytest_collectreport(self, report):
        if report.failed:
            self.collect_errors.append(report.nodeid)

    def pytest_collection_finish(self, session):
        self.collected = len(session.items)

    def pytest_runtest_logreport(self, report):
        # An expected failure reports "skipped", an unexpected pass "failed"
        # when strict: the outcome is the verdict.
        self.tests.setdefault(report.nodeid, {})[report.when] = report.outcome

    def pytest_sessionfinish(self, session, exitstatus):
        record = {"collected": self.collected, "collect_errors": self.collect_errors,
                  "tests": self.tests, "exitstatus": int(exitstatus)}
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.replace(tmp, self.path)


def verdict(path, status):
    """(passed, summary) for a run's record file and pytest's exit status."""
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError) as e:
        return False, f"no record of the run ({e}): it ended before pytest did"
    tests = record["tests"]
    collected = record["collected"]
    # Every test that ran went through its teardown, whatever came before.
    run = sum("teardown" in phases for phases in tests.values())
    failed = sum("failed" in phases.values() for phases in tests.values())
    skipped = sum(phases.get("setup") == "skipped" or phases.get("call") == "skipped"
                  for phases in tests.values())
    summary = (f"{run} of {collected} collected tests run, {failed} failed, {skipped} skipped, "
               f"{len(record['collect_errors'])} collection errors; pytest's status {status}")
    if record["collect_errors"]:
        return False, summary + ": " + ", ".join(record["collect_errors"])
    if collected is None or run < collected:
        return False, summary + ": the run ended before every collected test ran"
    if failed:
        return False, summary
    if status != 0 or record["exitstatus"] != 0:
        return False, summary + f": pytest itself failed (its record says {record['exitstatus']})"
    return True, summary


def main(argv):
    if len(argv) not in (2, 3):
        raise SystemExit(__doc__.split("\n\n")[3])
    ok, summary = verdict(argv[0], int(argv[1]))
    label = argv[2] if len(argv) == 3 else "pytest"
    print(f"{label}: {'run complete' if ok else 'FAILED'}: {summary}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
