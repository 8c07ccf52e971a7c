#!/usr/bin/env python3
"""Makes the web page's download: one zip archive holding, under a folder
named as the archive, the page's files as the build assembled them, a
README.txt for whoever hosts the page, and SHA256SUMS of all of them.

Usage: make_web_release.py --page-dir DIR --file NAME... --guide README.txt --source-dir DIR
                           --staging DIR --archive NAME.zip [--standin-firmware]

The archive is the same bytes from the same inputs, as the Windows download
is (make_release.py writes both): files in the order given, stored, dated
SOURCE_DATE_EPOCH or else the last commit's time, with fixed modes.
"""
import argparse
import os
import sys

# Run from the source tree: no __pycache__ beside it.
sys.dont_write_bytecode = True
from make_release import write_archive  # noqa: E402
from reproducible import (GUIDE_NAME, SUMS_NAME, add_common_arguments, fresh_folder, read_guide,  # noqa: E402
                          say_if_standin, sha256sums, source_date_epoch, write_file)

SUFFIX = ".zip"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--page-dir", required=True)
    parser.add_argument("--file", action="append", required=True, dest="files")
    add_common_arguments(parser)
    args = parser.parse_args()

    name = os.path.basename(args.archive)
    if not name.endswith(SUFFIX):
        sys.exit(f"make_web_release: {args.archive} does not end in {SUFFIX}")
    folder = name[:-len(SUFFIX)]
    shipped = []
    for file_name in args.files:
        path = os.path.join(args.page_dir, file_name)
        if not os.path.isfile(path):
            sys.exit(f"make_web_release: the page has no {path}: build the web preset first")
        with open(path, "rb") as f:
            shipped.append((file_name, f.read()))
    # The hosts' guide is read on any system: CRLF, as in the Windows download.
    shipped.append((GUIDE_NAME, read_guide(args.guide, "\r\n")))
    sums = sha256sums(shipped)
    shipped.append((SUMS_NAME, sums))

    staged = fresh_folder(os.path.join(args.staging, folder))
    for file_name, data in shipped:
        write_file(staged, file_name, data)
    write_archive(args.archive, [(f"{folder}/{n}", d) for n, d in shipped], source_date_epoch(args.source_dir))
    print(f"release: {args.archive}: {len(shipped)} files")
    say_if_standin(args)


if __name__ == "__main__":
    main()
