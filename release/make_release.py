#!/usr/bin/env python3
"""Makes the download for device owners: one zip archive holding the exe
(signed with osslsigncode when a certificate is given), the guide with CRLF
line endings, and SHA256SUMS of those two files as shipped.

Usage: make_release.py --exe EXE --guide README.txt --source-dir DIR --staging DIR --archive ZIP
                       [--standin-firmware] [--osslsigncode PROGRAM --pkcs12 FILE --password-file FILE [--timestamp-url URL]]

The archive is the same bytes from the same inputs: its files are stored in
a fixed order, uncompressed (so no zlib version shows in it), with no owner
or permission bits of this machine, all dated SOURCE_DATE_EPOCH, or else the
time of the source tree's last commit. A signature carries its own signing
time, so a signed archive differs from build to build in the signature only.
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import time
import zipfile

# Run from the source tree: no __pycache__ beside it.
sys.dont_write_bytecode = True
from reproducible import (GUIDE_NAME, NO_DATE_EPOCH, SUMS_NAME, add_common_arguments, fresh_folder, read_guide,
                          say_if_standin, sha256sums, source_date_epoch, write_file)

EXE_NAME = "ZRM362_374_386_398_Updater.exe"
DESCRIPTION = "ZRM362/374/386/398 firmware updater"
FILE_MODE = stat.S_IFREG | 0o644
# The earliest time a zip entry can carry (1980-01-01 00:00 UTC).
ZIP_EPOCH = NO_DATE_EPOCH


def sign(args, unsigned, signed):
    for what, path in (("PKCS#12 file", args.pkcs12), ("password file", args.password_file)):
        if not os.path.isfile(path):
            sys.exit(f"make_release: the {what} {path} does not exist")
    # The password travels in its file only (-readpass), never on a command line.
    command = [args.osslsigncode, "sign", "-pkcs12", args.pkcs12, "-readpass", args.password_file,
               "-h", "sha256", "-n", DESCRIPTION]
    if args.timestamp_url:
        command += ["-ts", args.timestamp_url]
    command += ["-in", unsigned, "-out", signed]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"make_release: osslsigncode could not sign {unsigned}:\n{result.stdout}{result.stderr}")


def write_archive(path, files, epoch):
    date = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    partial = path + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=date)
            info.compress_type = zipfile.ZIP_STORED
            # A plain file readable by all, whatever this machine's owner, umask or file modes.
            info.create_system = 3
            info.external_attr = FILE_MODE << 16
            archive.writestr(info, data)
    os.replace(partial, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True)
    add_common_arguments(parser)
    for option in ("--osslsigncode", "--pkcs12", "--password-file", "--timestamp-url"):
        parser.add_argument(option, default="")
    args = parser.parse_args()
    signing = bool(args.pkcs12)

    fresh_folder(args.staging)
    exe = os.path.join(args.staging, EXE_NAME)
    if signing:
        sign(args, args.exe, exe)
    else:
        shutil.copyfile(args.exe, exe)
    guide = read_guide(args.guide, "\r\n")
    write_file(args.staging, GUIDE_NAME, guide)
    with open(exe, "rb") as f:
        shipped = [(EXE_NAME, f.read()), (GUIDE_NAME, guide)]
    sums = sha256sums(shipped)
    write_file(args.staging, SUMS_NAME, sums)
    write_archive(args.archive, shipped + [(SUMS_NAME, sums)], source_date_epoch(args.source_dir))

    if signing:
        stamp = f", timestamped by {args.timestamp_url}" if args.timestamp_url else ", not timestamped"
        print(f"release: {args.archive}: exe signed with {args.pkcs12}{stamp}")
    else:
        print(f"release: {args.archive}: the exe is NOT SIGNED; Windows warns of an unknown publisher "
              "when it is run from a download (set RELEASE_SIGNING_PKCS12 and RELEASE_SIGNING_PASSWORD_FILE "
              "to sign it)")
    say_if_standin(args)


if __name__ == "__main__":
    main()
