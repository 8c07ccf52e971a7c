#!/usr/bin/env python3
"""Lighthouse's four scores of the web page, on a phone and on a desktop.

The built page folder is served as web_load.py serves it with gzip (a host
configured for it), and Lighthouse (pinned in bench/lighthouse/, installed
by --install into build/lighthouse with npm ci, no install scripts run)
runs its performance, accessibility, best practices and SEO audits on it in
the system's chromium, once with its mobile settings (a phone's screen, its
simulated slow 4G and a CPU 4 times slower) and once with its desktop
ones. Each is run --runs times; the median score of each category is
printed, with the layout shift and the largest contentful paint of that
run.

Usage: python3 bench/lighthouse.py [PAGE_DIR] [--runs N] [--install]
       (default build/web/page, 3 runs; about a minute)

Its scores depend on the machine: it is not a test, and no figure makes it fail.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
PINNED = os.path.join(ROOT, "bench", "lighthouse")
INSTALL_DIR = os.path.join(ROOT, "build", "lighthouse")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import cdp  # noqa: E402
import web_load  # noqa: E402

CATEGORIES = ("performance", "accessibility", "best-practices", "seo")


def install(directory=INSTALL_DIR):
    """The pinned Lighthouse into DIRECTORY (npm ci, checked against the lockfile's hashes)."""
    if not shutil.which("npm"):
        sys.exit("bench: no npm to install Lighthouse with")
    os.makedirs(directory, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(PINNED, name), os.path.join(directory, name))
    status = subprocess.call(["npm", "ci", "--prefix", directory, "--ignore-scripts", "--no-audit", "--no-fund",
                              "--loglevel=error"])
    if status:
        sys.exit(f"bench: npm ci of Lighthouse failed ({status})")


def run_once(cli, url, preset, out):
    command = ["node", cli, url, "--quiet", "--output=json", f"--output-path={out}",
               "--only-categories=" + ",".join(CATEGORIES),
               "--chrome-flags=--headless=new --no-sandbox --disable-gpu"]
    if preset == "desktop":
        command.append("--preset=desktop")
    env = dict(os.environ, CHROME_PATH=cdp.find_chromium())
    subprocess.run(command, check=True, env=env, stdin=subprocess.DEVNULL, timeout=300)
    with open(out) as f:
        report = json.load(f)
    scores = {name: round(report["categories"][name]["score"] * 100) for name in CATEGORIES}
    audits = report["audits"]
    return scores, audits["cumulative-layout-shift"]["numericValue"], audits["largest-contentful-paint"]["numericValue"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page_dir", nargs="?", default=os.path.join(ROOT, "build", "web", "page"))
    parser.add_argument("--runs", type=int, default=3, help="runs of each, of which the median (default 3)")
    parser.add_argument("--install", action="store_true", help="install the pinned Lighthouse first")
    args = parser.parse_args()
    if args.install:
        install()
    cli = os.path.join(INSTALL_DIR, "node_modules", "lighthouse", "cli", "index.js")
    if not os.path.exists(cli):
        sys.exit(f"bench: no Lighthouse in {INSTALL_DIR}: run with --install")
    if not cdp.find_chromium():
        sys.exit("bench: no chromium (or set CHROMIUM)")
    page_dir = os.path.abspath(args.page_dir)
    if not os.path.exists(os.path.join(page_dir, "index.html")):
        sys.exit(f"bench: no page in {page_dir}: build the web preset first")
    server = web_load.serve(page_dir, True)
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    try:
        with tempfile.TemporaryDirectory(prefix="lighthouse-") as scratch:
            for preset in ("mobile", "desktop"):
                runs = [run_once(cli, url, preset, os.path.join(scratch, f"{preset}-{n}.json"))
                        for n in range(args.runs)]
                medians = {name: statistics.median(r[0][name] for r in runs) for name in CATEGORIES}
                middle = sorted(runs, key=lambda r: r[0]["performance"])[len(runs) // 2]
                print(f"{preset:<8} " + ", ".join(f"{name} {medians[name]:g}" for name in CATEGORIES) +
                      f"; layout shift {middle[1]:.3f}, largest contentful paint {middle[2] / 1000:.2f} s"
                      f" (performance of each run: {[r[0]['performance'] for r in runs]})", flush=True)
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
