#!/usr/bin/env python3
"""Makes the Linux download for device owners: one .tar.gz holding, under a
folder named as the archive, the program without its symbols, the udev rule
that lets the user at the computer open the device, the guide with LF line
endings, and SHA256SUMS of those three files as shipped.

Usage: make_linux_release.py --program FILE --strip STRIP --rule FILE --guide README.txt --source-dir DIR
                             --staging DIR --archive NAME.tar.gz [--standin-firmware] [--placeholder TEXT...]

Each --placeholder names a stand-in value the guide carries (the address of
the APT repository), said loudly as the stand-in firmware is.

The archive is the same bytes from the same inputs: its entries come in a
fixed order, in the ustar format (no extended headers that could carry this
machine's times or names), owned by root (0/0) with fixed modes, all dated
SOURCE_DATE_EPOCH, or else the time of the source tree's last commit; the
gzip header carries no file name and no time. The staging folder holds the
same folder unpacked.
"""
import argparse
import gzip
import io
import os
import subprocess
import sys
import tarfile

# Run from the source tree: no __pycache__ beside it.
sys.dont_write_bytecode = True
from reproducible import (GUIDE_NAME, SUMS_NAME, add_common_arguments, fresh_folder, read_guide, say_if_standin,
                          say_placeholders, sha256sums, source_date_epoch, write_file)

PROGRAM_NAME = "ZRM362_374_386_398_Updater"
RULE_NAME = "70-zrm-updater.rules"
SUFFIX = ".tar.gz"
PROGRAM_MODE = 0o755
FILE_MODE = 0o644
FOLDER_MODE = 0o755


def top_folder(archive):
    name = os.path.basename(archive)
    if not name.endswith(SUFFIX):
        sys.exit(f"make_linux_release: {archive} does not end in {SUFFIX}")
    return name[:-len(SUFFIX)]


def stripped(strip, program, out):
    """The program as shipped: the code and data as built, without symbols or debug information."""
    if not strip:
        sys.exit("make_linux_release: the build found no strip program (binutils) to ship the program without symbols")
    result = subprocess.run([strip, "--strip-all", "-o", out, program], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"make_linux_release: {strip} could not strip {program}:\n{result.stdout}{result.stderr}")
    with open(out, "rb") as f:
        return f.read()


def entry(name, mode, epoch, kind=tarfile.REGTYPE, size=0):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.mtime, info.size = kind, mode, epoch, size
    # Unpacked by root, the files are root's; by anyone else, the user's own.
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


def write_archive(path, folder, files, epoch):
    """FILES, (name, data, mode) triples, under FOLDER in a gzip-compressed tar at PATH."""
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        archive.addfile(entry(folder, FOLDER_MODE, epoch, tarfile.DIRTYPE))
        for name, data, mode in files:
            archive.addfile(entry(f"{folder}/{name}", mode, epoch, size=len(data)), io.BytesIO(data))
    partial = path + ".partial"
    with open(partial, "wb") as raw:
        # No name and time 0 in the header; level 9 said outright, not left to a default.
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as compressed:
            compressed.write(tar.getvalue())
    os.replace(partial, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for option in ("--program", "--strip", "--rule"):
        parser.add_argument(option, required=True)
    add_common_arguments(parser)
    parser.add_argument("--placeholder", action="append", default=[])
    args = parser.parse_args()

    folder = top_folder(args.archive)
    staged = fresh_folder(os.path.join(fresh_folder(args.staging), folder))
    program = stripped(args.strip, args.program, os.path.join(staged, PROGRAM_NAME))
    os.chmod(os.path.join(staged, PROGRAM_NAME), PROGRAM_MODE)
    with open(args.rule, "rb") as f:
        rule = f.read()
    shipped = [(PROGRAM_NAME, program, PROGRAM_MODE), (RULE_NAME, rule, FILE_MODE),
               (GUIDE_NAME, read_guide(args.guide, "\n"), FILE_MODE)]
    for name, data, mode in shipped[1:]:
        write_file(staged, name, data, mode)
    sums = sha256sums([(name, data) for name, data, _ in shipped])
    write_file(staged, SUMS_NAME, sums)
    write_archive(args.archive, folder, shipped + [(SUMS_NAME, sums, FILE_MODE)],
                  source_date_epoch(args.source_dir))

    print(f"release: {args.archive}: {', '.join(name for name, _, _ in shipped)}, {SUMS_NAME} "
          f"under {folder}/")
    say_if_standin(args)
    say_placeholders(args.archive, args.placeholder)


if __name__ == "__main__":
    main()
