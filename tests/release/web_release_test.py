#!/usr/bin/env python3
"""Tests of the web page's download and of its signed checksums.

Usage: web_release_test.py CONFIG_JSON CASE

The build case is the fixture of the others. It builds the release target
in one scratch build tree configured from this source tree as from a clean
clone: first signed with a throwaway OpenPGP key, under another time zone,
umask and an explicit SOURCE_DATE_EPOCH; then configured again without the
key and built twice. The downloads of each build are kept apart. The
cleanup case removes the keyring; it lives in this build tree only.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import time
import zipfile

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "release"), os.path.join(SOURCE_DIR, "tests", "wine")]
import openpgp
from linux_release_test import one_command
from release_builds import build_release, configure, environment_and_epoch, sums_of
from reproducible import GUIDE_NAME, SUMS_NAME
from wine_env import run_named_case

# The builds, in the order the fixture makes them in its one tree.
BUILDS = ("signed", "unsigned", "unsigned-again")


class Work:
    """The files of these tests in the build tree."""

    def __init__(self, config):
        self.config = config
        self.root = config.work_dir
        self.folder = f"ZRM362_374_386_398_Updater-{config.version}-web"
        self.tree = os.path.join(self.root, "tree")
        self.logs = os.path.join(self.root, "logs")
        self.downloads = os.path.join(self.root, "downloads")
        self.gnupg = os.path.join(self.root, "gnupg")

    def built_folder(self):
        return os.path.join(self.tree, "release")

    def download(self, build):
        """The folder holding what BUILD made for publishing: the zip, SHA256SUMS and any signature."""
        return os.path.join(self.downloads, build)

    def archive(self, build):
        return os.path.join(self.download(build), self.folder + ".zip")

    def log(self, name):
        return os.path.join(self.logs, name + ".txt")

    def read_log(self, name):
        with open(self.log(name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def scratch(self, case):
        path = os.path.join(self.root, "runs", case)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- the fixture

def keep_downloads(work, build):
    """A copy of what the release folder holds for publishing now, before the next build replaces it."""
    into = work.download(build)
    os.makedirs(into)
    for name in (work.folder + ".zip", openpgp.SUMS, openpgp.SIGNATURE):
        path = os.path.join(work.built_folder(), name)
        if os.path.exists(path):
            shutil.copyfile(path, os.path.join(into, name))


def build(work):
    for path in (work.tree, work.logs, work.downloads, os.path.join(work.root, "runs")):
        shutil.rmtree(path, ignore_errors=True)
    os.makedirs(work.logs)
    env, epoch = environment_and_epoch(work.config.source_dir)
    env.pop("GNUPGHOME", None)
    # Emscripten finds Debian's acorn there; ctest --preset web sets it, plain ctest may not.
    if work.config.node_path and not env.get("NODE_PATH"):
        env["NODE_PATH"] = work.config.node_path
    fingerprint = openpgp.make_key(work.config, work.gnupg)
    print(f"throwaway OpenPGP key {fingerprint} in {work.gnupg}")

    # Another zone, umask and the time given outright: none of them may show in the download.
    configure(work.config, work.tree, work.log("signed"), "-DRELEASE_OPENPGP_KEY=" + fingerprint)
    build_release(work.tree, work.log("signed"),
                  dict(env, TZ="Pacific/Kiritimati", SOURCE_DATE_EPOCH=str(epoch), GNUPGHOME=work.gnupg), 0o077)
    keep_downloads(work, "signed")
    # Without the key, in the same tree: the signature of the signed build must not stay behind.
    configure(work.config, work.tree, work.log("unsigned"), "-DRELEASE_OPENPGP_KEY=")
    for build_name in BUILDS[1:]:
        build_release(work.tree, work.log(build_name), dict(env, TZ="UTC"))
        keep_downloads(work, build_name)
    print(f"built {', '.join(BUILDS)} in {work.tree}; their downloads in {work.downloads}")


# ---- the cases

def reproducible(work):
    """The same zip from each build, and the scratch tree's page is the page of the tree the tests run in."""
    first = read(work.archive(BUILDS[0]))
    differing = [build for build in BUILDS[1:] if read(work.archive(build)) != first]
    assert not differing, f"the zip of {', '.join(differing)} differs from that of the {BUILDS[0]} build"
    print(f"the {', '.join(BUILDS)} builds made the same zip: {len(first)} bytes, "
          f"sha256 {hashlib.sha256(first).hexdigest()}")

    page, scratch_page = work.config.page_dir, os.path.join(work.tree, "page")
    compared = subprocess.run(["diff", "-r", "-q", page, scratch_page], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
    assert compared.returncode == 0, \
        f"two build trees made different pages (is {page} built from this source?):\n{compared.stdout}{compared.stderr}"
    print(f"{scratch_page} is {page}, byte for byte: {', '.join(sorted(os.listdir(page)))}")


def checksums(work):
    """SHA256SUMS beside the zip names it with its checksum; the zip, unpacked as a host does, holds the page's
    files, the guide and SHA256SUMS under its folder, and sha256sum -c passes there."""
    folder = work.download("unsigned")
    archive = read(work.archive("unsigned"))
    beside = sums_of(read(os.path.join(folder, openpgp.SUMS)).decode("ascii"))
    assert beside == {os.path.basename(work.archive("unsigned")): hashlib.sha256(archive).hexdigest()}, \
        f"SHA256SUMS beside the zip is {beside}"

    scratch = work.scratch("checksums")
    with zipfile.ZipFile(work.archive("unsigned")) as z:
        names = z.namelist()
        outside = [name for name in names if not name.startswith(work.folder + "/") or ".." in name.split("/")]
        assert not outside, f"the zip has {outside} outside its folder {work.folder}"
        z.extractall(scratch)
    unpacked = os.path.join(scratch, work.folder)
    page_files = sorted(os.listdir(work.config.page_dir))
    shipped = sorted(os.listdir(unpacked))
    assert shipped == sorted(page_files + [GUIDE_NAME, SUMS_NAME]), f"the zip holds {shipped}"
    changed = [name for name in page_files
               if read(os.path.join(unpacked, name)) != read(os.path.join(work.config.page_dir, name))]
    assert not changed, f"the zip's {changed} are not the page's"
    inside = sums_of(read(os.path.join(unpacked, SUMS_NAME)).decode("ascii"))
    assert sorted(inside) == sorted(set(shipped) - {SUMS_NAME}), f"the zip's SHA256SUMS names {sorted(inside)}"
    checked = subprocess.run(["sha256sum", "-c", SUMS_NAME], cwd=unpacked, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
    print(f"sha256sum -c in the unpacked zip: status {checked.returncode}\n{checked.stdout}{checked.stderr}")
    assert checked.returncode == 0, "sha256sum -c fails in the unpacked zip"


def entries(work):
    """Every entry of each build's zip is dated the source's date (the last commit's, which the signed build was
    also given outright), to the zip's 2-second step, not the time of the build; the hosts' guide in it has CRLF
    line ends, as the Windows guide has, for a host on any system."""
    _, epoch = environment_and_epoch(work.config.source_dir)
    year, month, day, hour, minute, second = time.gmtime(epoch)[:6]
    expected = (year, month, day, hour, minute, second - second % 2)
    for build_name in BUILDS:
        with zipfile.ZipFile(work.archive(build_name)) as z:
            dated = {info.filename: info.date_time for info in z.infolist()}
            guide = z.read(f"{work.folder}/{GUIDE_NAME}")
        wrong = {name: date for name, date in dated.items() if date != expected}
        assert not wrong, f"the {build_name} zip's entries are not dated {expected} (the source's date): {wrong}"
        text = guide.decode("ascii")
        assert text.endswith("\r\n") and "\n" not in text.replace("\r\n", "") and "\r" not in text.replace("\r\n", ""), \
            f"the {build_name} zip's {GUIDE_NAME} has line ends other than CRLF"
    print(f"every entry of the {', '.join(BUILDS)} zips is dated {expected}; {GUIDE_NAME} ends its lines with CRLF")


def signature(work):
    folder = work.download("signed")
    openpgp.check_signed(work.config, work.gnupg, signing_key(work), folder, [work.archive("signed")],
                         work.scratch("signature"))
    # The key changes only whether there is a signature, not what it signs.
    for build in BUILDS[1:]:
        assert read(os.path.join(work.download(build), openpgp.SUMS)) == read(os.path.join(folder, openpgp.SUMS)), \
            f"the {build} and the signed build's SHA256SUMS differ"
        openpgp.check_unsigned(work.download(build), work.read_log(build))
    openpgp.check_unsigned(work.built_folder(), work.read_log(BUILDS[-1]))
    print(f"the unsigned builds say so and leave no {openpgp.SIGNATURE}, not even the signed build's")

    # The guide's own commands check the signed download, with the throwaway key as the supplier's.
    with zipfile.ZipFile(work.archive("signed")) as z:
        guide = z.read(f"{work.folder}/{GUIDE_NAME}").decode("ascii")
    openpgp.check_guide_verifies(guide, GUIDE_NAME, folder, work.gnupg, one_command)


def signing_key(work):
    listed = openpgp.gpg(work.config, work.gnupg, "--with-colons", "--list-secret-keys").stdout.decode()
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


def no_key_material(work):
    openpgp.check_no_secret(work.config, work.gnupg, signing_key(work), [work.tree, work.downloads, work.logs])


def cleanup(work):
    openpgp.remove_keyring(work.config, work.gnupg)
    assert not os.path.exists(work.gnupg), f"{work.gnupg} is still there"
    print(f"removed {work.gnupg}")


CASES = {"build": build, "reproducible": reproducible, "checksums": checksums, "entries": entries,
         "signature": signature,
         "no_key_material": no_key_material, "cleanup": cleanup}


def main():
    run_named_case(CASES, lambda config, name, case: case(Work(config)))


if __name__ == "__main__":
    main()
