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
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import time
import zipfile

EXE_NAME = "ZRM362_374_386_398_Updater.exe"
GUIDE_NAME = "README.txt"
SUMS_NAME = "SHA256SUMS"
DESCRIPTION = "ZRM362/374/386/398 firmware updater"
FILE_MODE = stat.S_IFREG | 0o644
# The earliest time a zip entry can carry (1980-01-01 00:00 UTC).
ZIP_EPOCH = 315532800


def source_date_epoch(source_dir):
    """The time the archive's files are dated: SOURCE_DATE_EPOCH, else the last commit's, else the zip epoch."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        commit = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"], capture_output=True,
                                text=True, timeout=60)
        if commit.returncode == 0 and commit.stdout.strip():
            return int(commit.stdout.strip())
    except (OSError, subprocess.TimeoutExpired, ValueError):
        pass
    return ZIP_EPOCH


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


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
    for option in ("--exe", "--guide", "--source-dir", "--staging", "--archive"):
        parser.add_argument(option, required=True)
    for option in ("--osslsigncode", "--pkcs12", "--password-file", "--timestamp-url"):
        parser.add_argument(option, default="")
    parser.add_argument("--standin-firmware", action="store_true")
    args = parser.parse_args()
    signing = bool(args.pkcs12)

    shutil.rmtree(args.staging, ignore_errors=True)
    os.makedirs(args.staging)
    exe = os.path.join(args.staging, EXE_NAME)
    if signing:
        sign(args, args.exe, exe)
    else:
        shutil.copyfile(args.exe, exe)
    with open(args.guide, encoding="ascii", newline="") as f:
        guide = crlf(f.read()).encode("ascii")
    with open(os.path.join(args.staging, GUIDE_NAME), "wb") as f:
        f.write(guide)
    with open(exe, "rb") as f:
        shipped = [(EXE_NAME, f.read()), (GUIDE_NAME, guide)]
    # The format sha256sum -c reads; the names are those inside the archive.
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in shipped).encode("ascii")
    with open(os.path.join(args.staging, SUMS_NAME), "wb") as f:
        f.write(sums)
    write_archive(args.archive, shipped + [(SUMS_NAME, sums)], source_date_epoch(args.source_dir))

    if signing:
        stamp = f", timestamped by {args.timestamp_url}" if args.timestamp_url else ", not timestamped"
        print(f"release: {args.archive}: exe signed with {args.pkcs12}{stamp}")
    else:
        print(f"release: {args.archive}: the exe is NOT SIGNED; Windows warns of an unknown publisher "
              "when it is run from a download (set RELEASE_SIGNING_PKCS12 and RELEASE_SIGNING_PASSWORD_FILE "
              "to sign it)")


    if args.standin_firmware:
        print(f"release: {args.archive} holds the STAND-IN firmware, not the real release: not for devices")


if __name__ == "__main__":
    main()
