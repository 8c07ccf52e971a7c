#!/usr/bin/env python3
"""Makes the APT repository of the Debian packages, for a fleet of update
stations that install the program and later upgrade it with apt: the
packages under pool/, and for the suite dists/SUITE/Release, listing each
architecture's Packages and Packages.gz with their sizes and SHA-256 sums,
and, with a key, InRelease, the same text clearsigned by gpg from the keyring
GNUPGHOME names. Without a key there is no InRelease and the build says so:
apt refuses such a repository unless told to trust it.

Usage: make_apt_repo.py --deb-dir DIR [--deb-dir DIR...] --package NAME --version VERSION --suite NAME
                        --origin TEXT --dpkg-deb PROGRAM --source-dir DIR --output DIR
                        [--base REPOSITORY] [--gpg GPG --key FINGERPRINT] [--placeholder TEXT...]

Each DIR holds one package of the version, PACKAGE_VERSION_ARCH.deb (a build
tree's release folder); no two of the same architecture. With --base, the
repository builds on an earlier one (the one published, or the last one
made at OUTPUT): every package its Packages list for the suite stays in the
pool and in Packages beside the new version, each checked against its sum
there first, so that a station can go back to it with apt install
PACKAGE=VERSION; a package of the version and architecture built now takes
the place of the earlier one's. A --base that is not there is refused,
unless it is OUTPUT (the first build). The repository is
the same bytes from the same packages (InRelease but for its signature): its
date is SOURCE_DATE_EPOCH, or else the time of the source tree's last commit,
and the gzip-compressed files carry no name or time. It is made beside OUTPUT
and put in its place whole, so a failed run leaves the last repository as it
was. Each --placeholder names a stand-in value of the release (the address
of the repository in the guide, the maintainer), said loudly.
"""
import argparse
import functools
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

# Run from the source tree: no __pycache__ beside it.
sys.dont_write_bytecode = True
from reproducible import fresh_folder, say_placeholders, source_date_epoch
from sign_downloads import FINGERPRINT, gpg, require_secret_key

COMPONENT = "main"
# A suite's name as it appears in a path and in a sources line.
SUITE_NAME = re.compile(r"[a-z0-9][a-z0-9.+-]*")
# The field a package's entry ends with, as in Debian's own Packages files.
FIELD_ORDER_LAST = "Description"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, epoch):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)
    os.utime(path, (epoch, epoch))


def control_fields(dpkg_deb, deb):
    """The package's control file as [(field, value)], continuation lines kept in the value."""
    result = subprocess.run([dpkg_deb, "--field", deb], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if result.returncode != 0:
        sys.exit(f"make_apt_repo: dpkg-deb cannot read {deb}:\n{result.stderr.decode(errors='replace')}")
    fields = []
    for line in result.stdout.decode("utf-8").splitlines():
        if line.startswith((" ", "\t")) and fields:
            fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line)
        elif line:
            name, value = line.split(":", 1)
            fields.append((name, value.strip()))
    return fields


def find_packages(args):
    """{architecture: (path, control fields)}, one package of the version from each --deb-dir."""
    found = {}
    for folder in args.deb_dir:
        paths = sorted(glob.glob(os.path.join(glob.escape(folder), f"{args.package}_{args.version}_*.deb")))
        if len(paths) != 1:
            sys.exit(f"make_apt_repo: {folder} holds {len(paths)} files {args.package}_{args.version}_*.deb, "
                     "not one (build the release target of that tree first)")
        fields = control_fields(args.dpkg_deb, paths[0])
        values = dict(fields)
        if (values.get("Package"), values.get("Version")) != (args.package, args.version):
            sys.exit(f"make_apt_repo: {paths[0]} is {values.get('Package')} {values.get('Version')}, "
                     f"not {args.package} {args.version}")
        architecture = values.get("Architecture", "")
        if not re.fullmatch(r"[a-z0-9-]+", architecture):
            sys.exit(f"make_apt_repo: {paths[0]} has the architecture {architecture!r}")
        if architecture in found:
            sys.exit(f"make_apt_repo: two packages for {architecture}: {found[architecture][0]} and {paths[0]}")
        found[architecture] = (paths[0], fields)
    return found


def split_version(version):
    """(epoch, upstream, revision) of a Debian version."""
    epoch, _, rest = version.rpartition(":") if ":" in version else ("0", "", version)
    upstream, _, revision = rest.rpartition("-") if "-" in rest else (rest, "", "0")
    return int(epoch or 0), upstream, revision


def compare_part(a, b):
    """dpkg's comparison of two upstream versions or two revisions: in turn a run of non-digits, compared
    character by character (~ before the end, the end before letters, letters before the rest), and a number."""
    def order(c):
        return 0 if c.isdigit() else ord(c) if c.isalpha() else -1 if c == "~" else ord(c) + 256

    i = j = 0
    while i < len(a) or j < len(b):
        while (i < len(a) and not a[i].isdigit()) or (j < len(b) and not b[j].isdigit()):
            x, y = order(a[i]) if i < len(a) else 0, order(b[j]) if j < len(b) else 0
            if x != y:
                return -1 if x < y else 1
            i, j = i + 1, j + 1
        number_a, number_b = re.match(r"\d*", a[i:]).group(), re.match(r"\d*", b[j:]).group()
        if int(number_a or 0) != int(number_b or 0):
            return -1 if int(number_a or 0) < int(number_b or 0) else 1
        i, j = i + len(number_a), j + len(number_b)
    return 0


def compare_versions(a, b):
    """-1, 0 or 1 as Debian version A comes before, is, or comes after B."""
    (epoch_a, up_a, rev_a), (epoch_b, up_b, rev_b) = split_version(a), split_version(b)
    if epoch_a != epoch_b:
        return -1 if epoch_a < epoch_b else 1
    return compare_part(up_a, up_b) or compare_part(rev_a, rev_b)


def packages_entries(text):
    """{field: value} of each entry of a Packages file."""
    entries = []
    for block in text.split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if line and not line.startswith((" ", "\t")):
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        if fields:
            entries.append(fields)
    return entries


def earlier_packages(args, base):
    """{(architecture, version): (path, control fields)} of the packages the repository at BASE lists for the
    suite, each checked against its size and sum there."""
    suite = os.path.join(base, "dists", args.suite)
    lists = sorted(glob.glob(os.path.join(glob.escape(suite), COMPONENT, "binary-*", "Packages")))
    if not lists:
        sys.exit(f"make_apt_repo: {base} is no APT repository of the suite {args.suite} (no "
                 f"dists/{args.suite}/{COMPONENT}/binary-*/Packages)")
    found = {}
    for listing in lists:
        for entry in packages_entries(read(listing).decode("utf-8")):
            filename = entry.get("Filename", "")
            path = os.path.join(base, filename)
            if entry.get("Package") != args.package or not filename.startswith("pool/") or ".." in filename.split("/") \
                    or not os.path.isfile(path):
                sys.exit(f"make_apt_repo: {listing} lists {entry.get('Package')} {entry.get('Version')} at "
                         f"{filename!r}, which is not a package of {args.package} in {base}'s pool")
            data = read(path)
            if (str(len(data)), hashlib.sha256(data).hexdigest()) != (entry.get("Size"), entry.get("SHA256")):
                sys.exit(f"make_apt_repo: {path} is not the package {listing} lists (its size or SHA-256 differ): "
                         "the earlier repository is damaged")
            fields = control_fields(args.dpkg_deb, path)
            values = dict(fields)
            key = (values.get("Architecture", ""), values.get("Version", ""))
            if (values.get("Package"), key) != (entry.get("Package"), (entry.get("Architecture"), entry.get("Version"))):
                sys.exit(f"make_apt_repo: {path} is {values.get('Package')} {key}, not what {listing} lists")
            found[key] = (path, fields)
    return found


def stanza(fields, filename, data):
    """The package's entry in Packages: its control fields, where it lies in the pool, its size and sums."""
    pool = [("Filename", filename), ("Size", str(len(data))), ("MD5sum", hashlib.md5(data).hexdigest()),
            ("SHA256", hashlib.sha256(data).hexdigest())]
    ordered = [f for f in fields if f[0] != FIELD_ORDER_LAST] + pool + [f for f in fields if f[0] == FIELD_ORDER_LAST]
    return "".join(f"{name}: {value}\n" for name, value in ordered).encode("utf-8")


def release_date(epoch):
    """The date as Release files write it, in English whatever this machine's locale."""
    days, months = "Mon Tue Wed Thu Fri Sat Sun".split(), "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    t = time.gmtime(epoch)
    return f"{days[t.tm_wday]}, {t.tm_mday:02d} {months[t.tm_mon - 1]} {t.tm_year} " \
           f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d} UTC"


def release_file(args, epoch, indices):
    """Release of the suite: INDICES are (path under the suite's folder, data)."""
    architectures = sorted({path.split("/")[1][len("binary-"):] for path, _ in indices})
    lines = [f"Origin: {args.origin}", f"Label: {args.origin}", f"Suite: {args.suite}", f"Codename: {args.suite}",
             f"Date: {release_date(epoch)}", f"Architectures: {' '.join(architectures)}",
             f"Components: {COMPONENT}", f"Description: {args.origin}, version {args.version}", "SHA256:"]
    lines += [f" {hashlib.sha256(data).hexdigest()} {len(data):>8} {path}" for path, data in indices]
    return ("\n".join(lines) + "\n").encode("utf-8")


def clearsign(args, release_path, inrelease_path):
    require_secret_key(args, "make_apt_repo")
    signed = gpg(args, "--local-user", args.key, "--digest-algo", "SHA512", "--clearsign", "--output",
                 inrelease_path, "--", release_path)
    if signed.returncode != 0:
        sys.exit(f"make_apt_repo: gpg could not sign {release_path} with {args.key}:\n{signed.stderr}")
    os.chmod(inrelease_path, 0o644)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--deb-dir", action="append", required=True)
    for option in ("--package", "--version", "--suite", "--origin", "--dpkg-deb", "--source-dir", "--output"):
        parser.add_argument(option, required=True)
    parser.add_argument("--base", default="")
    parser.add_argument("--gpg", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("--placeholder", action="append", default=[])
    args = parser.parse_args()
    if args.key and not FINGERPRINT.fullmatch(args.key):
        sys.exit(f"make_apt_repo: {args.key!r} is not an OpenPGP fingerprint (40 hexadecimal digits)")
    if args.key and not args.gpg:
        sys.exit("make_apt_repo: a key to sign with, but no gpg")
    if not SUITE_NAME.fullmatch(args.suite):
        sys.exit(f"make_apt_repo: {args.suite!r} is no suite name (small letters, digits and . + -)")
    epoch = source_date_epoch(args.source_dir)
    packages = find_packages(args)

    output = os.path.abspath(args.output)
    earlier = {}
    if args.base:
        base = os.path.abspath(args.base)
        if os.path.isdir(base):
            earlier = earlier_packages(args, base)
        elif base != output:
            sys.exit(f"make_apt_repo: no earlier repository at {base} to build on")
    # Every package: the earlier ones, and this version's in the place of one of its version and architecture.
    pooled = dict(earlier)
    for architecture, (path, fields) in packages.items():
        replaced = pooled.get((architecture, args.version))
        if replaced and read(replaced[0]) != read(path):
            print(f"release: {args.package} {args.version} {architecture} in the repository {args.base} is replaced "
                  f"by {path}, of other bytes: a station that has fetched the one published must fetch it again")
        pooled[(architecture, args.version)] = (path, fields)
    partial = fresh_folder(output + ".partial")
    suite_dir = os.path.join(partial, "dists", args.suite)
    indices = []
    for architecture in sorted({a for a, _ in pooled}):
        versions = sorted((v for a, v in pooled if a == architecture), key=functools.cmp_to_key(compare_versions))
        entries = b""
        for version in versions:
            path, fields = pooled[(architecture, version)]
            data = read(path)
            filename = f"pool/{COMPONENT}/{args.package[0]}/{args.package}/{os.path.basename(path)}"
            write(os.path.join(partial, filename), data, epoch)
            entries += (b"\n" if entries else b"") + stanza(fields, filename, data)
        index = f"{COMPONENT}/binary-{architecture}/Packages"
        indices += [(index, entries), (index + ".gz", gzip.compress(entries, compresslevel=9, mtime=0))]
    for index, data in indices:
        write(os.path.join(suite_dir, index), data, epoch)
    release_path = os.path.join(suite_dir, "Release")
    write(release_path, release_file(args, epoch, indices), epoch)
    if args.key:
        clearsign(args, release_path, os.path.join(suite_dir, "InRelease"))
    for folder, _, _ in os.walk(partial):
        os.chmod(folder, 0o755)

    shutil.rmtree(output, ignore_errors=True)
    os.rename(partial, output)
    listed = ", ".join(f"{a} ({os.path.basename(packages[a][0])})" for a in sorted(packages))
    kept = sorted({v for a, v in earlier if (a, v) not in {(a, args.version) for a in packages}},
                  key=functools.cmp_to_key(compare_versions))
    if kept:
        listed += f", beside the earlier versions {', '.join(kept)}"
    if args.key:
        print(f"release: the APT repository {output}, suite {args.suite}: {listed}; InRelease signed with the "
              f"OpenPGP key {args.key}")
    else:
        print(f"release: the APT repository {output}, suite {args.suite}: {listed}; NOT SIGNED: there is no "
              "InRelease, and apt refuses the repository (set RELEASE_OPENPGP_KEY to the fingerprint of a key in "
              "GNUPGHOME's keyring to sign it)")
    say_placeholders(output, args.placeholder)


if __name__ == "__main__":
    main()
