#!/usr/bin/env python3
"""Writes SHA256SUMS of the downloads beside them and, when a key is given,
its detached OpenPGP signature SHA256SUMS.asc, made by gpg from the keyring
GNUPGHOME names (or gpg's own default keyring).

Usage: sign_downloads.py --folder DIR [--gpg GPG --key FINGERPRINT] DOWNLOAD...

Each DOWNLOAD is a file in DIR. Without a key the checksums are written
unsigned, an earlier signature is removed, and the build says so. Both files
are written whole or not at all, so a failed signing leaves no signature of
other checksums beside them.
"""
import argparse
import os
import re
import subprocess
import sys

# Run from the source tree: no __pycache__ beside it.
sys.dont_write_bytecode = True
from reproducible import SUMS_NAME, sha256sums

SIGNATURE_NAME = SUMS_NAME + ".asc"
# A version 4 OpenPGP key's fingerprint: 40 hexadecimal digits. Nothing else
# reaches gpg's command line as the key.
FINGERPRINT = re.compile(r"[0-9A-Fa-f]{40}")


def replace(path, data):
    partial = path + ".partial"
    with open(partial, "wb") as f:
        f.write(data)
    os.chmod(partial, 0o644)
    os.replace(partial, path)


def gpg(args, *command):
    return subprocess.run([args.gpg, "--batch", "--no-tty", *command], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)


def require_secret_key(args, who):
    """Ends the program unless the secret key is in the keyring: a clear message instead of gpg's own."""
    listed = gpg(args, "--with-colons", "--list-secret-keys", "--", args.key)
    if listed.returncode != 0:
        where = os.environ.get("GNUPGHOME") or "gpg's default keyring (GNUPGHOME is not set)"
        sys.exit(f"{who}: no secret key {args.key} in {where}:\n{listed.stderr}")


def sign(args, sums_path, signature_path):
    require_secret_key(args, "sign_downloads")
    partial = signature_path + ".partial"
    if os.path.exists(partial):
        os.remove(partial)
    signed = gpg(args, "--local-user", args.key, "--armor", "--detach-sign", "--output", partial, "--", sums_path)
    if signed.returncode != 0:
        if os.path.exists(partial):
            os.remove(partial)
        sys.exit(f"sign_downloads: gpg could not sign {sums_path} with {args.key}:\n{signed.stderr}")
    os.chmod(partial, 0o644)
    os.replace(partial, signature_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--gpg", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("downloads", nargs="+")
    args = parser.parse_args()
    if args.key and not FINGERPRINT.fullmatch(args.key):
        sys.exit(f"sign_downloads: {args.key!r} is not an OpenPGP fingerprint (40 hexadecimal digits)")
    if args.key and not args.gpg:
        sys.exit("sign_downloads: a key to sign with, but no gpg")

    files = []
    for path in args.downloads:
        if os.path.dirname(os.path.abspath(path)) != os.path.abspath(args.folder):
            sys.exit(f"sign_downloads: {path} is not in {args.folder}, where SHA256SUMS names it")
        with open(path, "rb") as f:
            files.append((os.path.basename(path), f.read()))
    sums_path = os.path.join(args.folder, SUMS_NAME)
    signature_path = os.path.join(args.folder, SIGNATURE_NAME)
    # An old signature never stands beside new checksums.
    if os.path.exists(signature_path):
        os.remove(signature_path)
    replace(sums_path, sha256sums(files))
    names = ", ".join(name for name, _ in files)
    if args.key:
        sign(args, sums_path, signature_path)
        print(f"release: {sums_path} of {names}, signed with the OpenPGP key {args.key} in {SIGNATURE_NAME}")
    else:
        print(f"release: {sums_path} of {names} is NOT SIGNED: there is no {SIGNATURE_NAME} "
              "(set RELEASE_OPENPGP_KEY to the fingerprint of a key in GNUPGHOME's keyring to sign it)")


if __name__ == "__main__":
    main()
