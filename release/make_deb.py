#!/usr/bin/env python3
"""Makes the Debian package of the Linux program: the program as a command,
the udev rule in udev's rules folder, the guide, a copyright file and a
changelog in the package's documentation folder, a manual page, the update
station's systemd unit, its settings file, the rotation of its log and the
description of its system user, and the maintainer scripts that make that user and have udev reload its rules when
the package is installed or removed (the unit stays disabled until the
owner enables it).

Usage: make_deb.py --program FILE --rule FILE --guide README.txt --deb-dir DIR --package NAME --command NAME
                   --version VERSION --architecture ARCH --maintainer "NAME <ADDRESS>" --copyright-holder TEXT
                   --dpkg-deb PROGRAM --source-dir DIR --staging DIR --output NAME.deb [--placeholder TEXT...]

The package is the same bytes from the same inputs: every file and folder has
a fixed mode and is dated SOURCE_DATE_EPOCH, or else the time of the source
tree's last commit (the date of the changelog and the manual page too),
dpkg-deb gets that time and makes every entry root's, and compresses with
one thread at a set level; the gzip-compressed files carry no name or time.
"""
import argparse
import gzip
import hashlib
import os
import re
import subprocess
import sys
import time

# Run from the source tree: no __pycache__ beside it.
sys.dont_write_bytecode = True
from reproducible import fresh_folder, read_guide, say_placeholders, source_date_epoch

RULES_DIR = "usr/lib/udev/rules.d"
UNIT_DIR = "usr/lib/systemd/system"
SYSUSERS_DIR = "usr/lib/sysusers.d"
STATION_UNIT = "zrm-updater-station.service"
# The station's settings, which its unit reads: a conffile, as every file
# the package installs under /etc (dpkg keeps the owner's changes).
STATION_SETTINGS = "etc/default/zrm-updater-station"
# The station keeps its counts for Prometheus in its own state folder
# (StateDirectory=, the only place its user may write it); node exporter's
# textfile collector, whose folder is root's, reads them through this link.
STATION_METRICS_LINK = ("var/lib/prometheus/node-exporter/zrm-updater.prom", "../../zrm-updater/zrm-updater.prom")
MAINTAINER_SCRIPTS = ("postinst", "prerm", "postrm")
PROGRAM_MODE = 0o755
FILE_MODE = 0o644
FOLDER_MODE = 0o755


def gzipped(data):
    """DATA compressed as gzip -9n does: no name, time 0."""
    return gzip.compress(data, compresslevel=9, mtime=0)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def filled(path, values):
    """The template at PATH with each @NAME@ of VALUES replaced."""
    text = read(path).decode("utf-8")
    for name, value in values.items():
        text = text.replace(f"@{name}@", value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit(f"make_deb: {path}: nothing fills {', '.join(left)}")
    return text.encode("utf-8")


def changelog(args, epoch):
    """A changelog of one entry, for the version packaged."""
    # The date as Debian changelogs write it, in English whatever this machine's locale.
    days, months = "Mon Tue Wed Thu Fri Sat Sun".split(), "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    t = time.gmtime(epoch)
    date = f"{days[t.tm_wday]}, {t.tm_mday:02d} {months[t.tm_mon - 1]} {t.tm_year} {t.tm_hour:02d}:" \
           f"{t.tm_min:02d}:{t.tm_sec:02d} +0000"
    return (f"{args.package} ({args.version}) unstable; urgency=medium\n\n"
            f"  * The updater for firmware version {args.version} of the ZRM362/374/386/398.\n\n"
            f" -- {args.maintainer}  {date}\n").encode("utf-8")


def control(args, files):
    # Installed-Size in KiB as dpkg-gencontrol counts it: each file rounded up, each folder one.
    size = sum((len(data) + 1023) // 1024 for _, data, _ in files)
    folders = set()
    for path, _, _ in files:
        while path:
            path = os.path.dirname(path)
            folders.add(path)
    size += len(folders)
    return f"""Package: {args.package}
Version: {args.version}
Architecture: {args.architecture}
Maintainer: {args.maintainer}
Installed-Size: {size}
Section: utils
Priority: optional
Suggests: prometheus-node-exporter
Description: firmware updater for ZRM362/374/386/398 devices
 Installs firmware version {args.version} on a ZRM362, ZRM374, ZRM386 or
 ZRM398 device connected with a USB Micro cable in its programming mode
 (USB HID, vendor 16c0, product 0478). The firmware is built into the
 program, which asks no questions: connect the device, then run
 {args.command}.
 .
 The package's udev rule gives the device to the user logged in at the
 computer's own screen and keyboard, so the update needs no root.
 .
 An update station, such as a Raspberry Pi with a powered USB hub, updates
 each device as it is plugged in: the package brings its systemd unit,
 disabled until the owner enables it, which runs as a system user of its
 own and logs one JSON line per device under /var/log/{args.package}.
""".encode("utf-8")


def tree(args, epoch):
    """(path in the package, data, mode) of every file the package installs."""
    doc = f"usr/share/doc/{args.package}"
    values = {"VERSION": args.version, "DATE": time.strftime("%Y-%m-%d", time.gmtime(epoch)),
              "COPYRIGHT": args.copyright_holder,
              "YEAR": time.strftime("%Y", time.gmtime(epoch))}
    return [
        (f"usr/bin/{args.command}", read(args.program), PROGRAM_MODE),
        (f"{RULES_DIR}/{os.path.basename(args.rule)}", read(args.rule), FILE_MODE),
        (f"{doc}/README.txt", read_guide(args.guide, "\n"), FILE_MODE),
        (f"{doc}/copyright", filled(os.path.join(args.deb_dir, "copyright"), values), FILE_MODE),
        (f"{doc}/changelog.gz", gzipped(changelog(args, epoch)), FILE_MODE),
        (f"usr/share/lintian/overrides/{args.package}", read(os.path.join(args.deb_dir, "lintian-overrides")),
         FILE_MODE),
        (f"usr/share/man/man1/{args.command}.1.gz",
         gzipped(filled(os.path.join(args.deb_dir, f"{args.command}.1.in"), values)), FILE_MODE),
        (f"{UNIT_DIR}/{STATION_UNIT}", read(os.path.join(args.deb_dir, STATION_UNIT)), FILE_MODE),
        (f"{SYSUSERS_DIR}/{args.package}.conf", read(os.path.join(args.deb_dir, f"{args.package}.sysusers")),
         FILE_MODE),
        (STATION_SETTINGS, read(os.path.join(args.deb_dir, "zrm-updater-station.default")), FILE_MODE),
        (f"etc/logrotate.d/{args.package}", read(os.path.join(args.deb_dir, "logrotate")), FILE_MODE),
    ]


def conffiles(files):
    """The package's conffiles: every file it installs under /etc."""
    return [path for path, _, _ in files if path.startswith("etc/")]


def lay_out(root, files, scripts, epoch):
    """The package's tree at ROOT: FILES, the link, and DEBIAN/ with SCRIPTS, all with fixed modes and dates."""
    for path, data, mode in files + scripts:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, mode)
    link, target = STATION_METRICS_LINK
    os.makedirs(os.path.dirname(os.path.join(root, link)), exist_ok=True)
    os.symlink(target, os.path.join(root, link))
    # Whatever the umask: folders too. (The link points at a file the station makes: not followed.)
    for folder, dirs, names in os.walk(root, topdown=False):
        for name in names:
            os.utime(os.path.join(folder, name), (epoch, epoch), follow_symlinks=False)
        os.chmod(folder, FOLDER_MODE)
        os.utime(folder, (epoch, epoch))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for option in ("--program", "--rule", "--guide", "--deb-dir", "--package", "--command", "--version",
                   "--architecture", "--maintainer", "--copyright-holder", "--dpkg-deb", "--source-dir",
                   "--staging", "--output"):
        parser.add_argument(option, required=True)
    parser.add_argument("--placeholder", action="append", default=[])
    args = parser.parse_args()
    epoch = source_date_epoch(args.source_dir)

    files = tree(args, epoch)
    kept = conffiles(files)
    # (dpkg keeps the conffiles' sums in its database from the conffiles list, so md5sums leaves them out.)
    md5sums = "".join(f"{hashlib.md5(data).hexdigest()}  {path}\n" for path, data, _ in files
                      if path not in kept).encode("ascii")
    scripts = [("DEBIAN/control", control(args, files), FILE_MODE), ("DEBIAN/md5sums", md5sums, FILE_MODE),
               ("DEBIAN/conffiles", "".join(f"/{path}\n" for path in kept).encode("ascii"), FILE_MODE)]
    scripts += [(f"DEBIAN/{name}", read(os.path.join(args.deb_dir, name)), PROGRAM_MODE)
                for name in MAINTAINER_SCRIPTS]
    root = os.path.join(fresh_folder(args.staging), "root")
    lay_out(root, files, scripts, epoch)

    partial = args.output + ".partial"
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    result = subprocess.run([args.dpkg_deb, "--root-owner-group", "-Zxz", "-z9", "--threads-max=1", "--build", root,
                             partial], stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.exit(f"make_deb: dpkg-deb could not build the package:\n{result.stdout}{result.stderr}")
    os.replace(partial, args.output)
    print(f"release: {args.output}: {', '.join('/' + path for path, _, _ in files)}")
    say_placeholders(args.output, args.placeholder)


if __name__ == "__main__":
    main()
