#!/usr/bin/env python3
"""Runs one case of the web page's fast tier (fast_tier.mjs) in node; for the
cases that end in a whole update, the reports sent are then held against the
release (check_reports.py).

Usage: run_case.py NODE PAGE_DIR VERSION RELEASE.hex CASE
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_REPORTS = {"success", "runs_after_stops"}


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    node, page, version, release, case = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="web-fast-tier-") as scratch:
        reports = os.path.join(scratch, "reports.bin")
        command = [node, os.path.join(HERE, "fast_tier.mjs"), page, version, case]
        if case in WITH_REPORTS:
            command.append(reports)
        status = subprocess.run(command, stdin=subprocess.DEVNULL, timeout=120).returncode
        if status != 0:
            return status
        if case in WITH_REPORTS:
            return subprocess.run([sys.executable, "-B", os.path.join(HERE, "check_reports.py"), release, reports],
                                  stdin=subprocess.DEVNULL, timeout=120).returncode
    return 0


if __name__ == "__main__":
    sys.exit(main())
