#!/usr/bin/env python3
"""Tests of the Debian package and of the signed checksums beside the Linux
downloads, on the two scratch builds of linux_release_test.py's fixture:
tree "a" unsigned, tree "b" signed with a throwaway OpenPGP key.

Usage: linux_package_test.py CONFIG_JSON CASE
"""
import gzip
import os
import shutil
import subprocess
import sys
import tarfile

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "release"), os.path.join(SOURCE_DIR, "tests", "wine")]
import make_linux_release as release
import openpgp
import program_texts
from linux_release_test import GUIDE, PROGRAM, RULE, TREES, Work, one_command, read
from wine_env import run_named_case

# Each row: a file of the package, its mode, and where its bytes come from ("program", "rule", "guide": the
# download's file; None: checked on its own).
PACKAGE_FILES = [
    ("usr/bin/{command}", 0o755, PROGRAM),
    ("usr/lib/udev/rules.d/" + RULE, 0o644, RULE),
    ("usr/share/doc/{package}/README.txt", 0o644, GUIDE),
    ("usr/share/doc/{package}/changelog.gz", 0o644, None),
    ("usr/share/doc/{package}/copyright", 0o644, None),
    ("usr/share/lintian/overrides/{package}", 0o644, None),
    ("usr/share/man/man1/{command}.1.gz", 0o644, None),
]
MAINTAINER_SCRIPTS = ["postinst", "postrm"]
# What lintian may say and still pass: the overrides the package carries, each explained there.
OVERRIDES = ["statically-linked-binary [usr/bin/{command}]"]


def deb_of(work, tree):
    return os.path.join(work.tree(tree), "release", work.config.deb_file)


def dpkg_deb(*args):
    result = subprocess.run(["dpkg-deb", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, f"dpkg-deb {' '.join(args)}: {result.stderr.decode(errors='replace')}"
    return result.stdout


def data_members(deb, scratch):
    """{path: (TarInfo, bytes)} of the package's files, read from its data archive."""
    fsys = os.path.join(scratch, "fsys.tar")
    with open(fsys, "wb") as f:
        f.write(dpkg_deb("--fsys-tarfile", deb))
    with tarfile.open(fsys) as archive:
        return {m.name[2:] if m.name.startswith("./") else m.name:
                (m, archive.extractfile(m).read() if m.isfile() else None) for m in archive.getmembers()}


def names(work, text):
    return text.format(command=work.config.deb_command, package=work.config.deb_package)


def deb_contents(work):
    epoch = release.source_date_epoch(work.config.source_dir)
    deb = deb_of(work, "a")
    scratch = work.scratch("deb_contents")
    members = data_members(deb, scratch)
    download = work.extracted("a")
    files = {path: m for path, m in members.items() if m[0].isfile()}
    expected = [names(work, path) for path, _, _ in PACKAGE_FILES]
    assert sorted(files) == sorted(expected), f"the package holds {sorted(files)}, not {sorted(expected)}"
    dates = {m.mtime for m, _ in members.values()}
    assert dates == {epoch}, f"the package's entries are dated {sorted(dates)}, not {epoch}"
    for path, (info, _) in members.items():
        assert (info.uid, info.gid, info.uname, info.gname) == (0, 0, "root", "root"), \
            f"{path} is owned by {info.uid}/{info.gid} {info.uname}/{info.gname}"
        if info.isdir():
            assert info.mode == 0o755, f"the folder {path} has mode {info.mode:o}"
    for path, mode, source in PACKAGE_FILES:
        info, data = files[names(work, path)]
        assert info.mode == mode, f"{info.name} has mode {info.mode:o}, not {mode:o}"
        if source:
            assert data == read(os.path.join(download, source)), f"{info.name} is not the download's {source}"
    man = gzip.decompress(files[names(work, "usr/share/man/man1/{command}.1.gz")][1]).decode()
    assert f'"{work.config.deb_command.replace("-", chr(92) + "-")} {work.config.version}"' in man, \
        "the manual page does not name the command's version"

    control = dpkg_deb("--field", deb).decode()
    fields = dict(line.split(": ", 1) for line in control.splitlines() if line and not line.startswith(" "))
    for field, value in (("Package", work.config.deb_package), ("Version", work.config.version),
                         ("Architecture", work.config.deb_architecture)):
        assert fields.get(field) == value, f"the package's {field} is {fields.get(field)!r}, not {value!r}"
    extracted = os.path.join(scratch, "control")
    dpkg_deb("--control", deb, extracted)
    assert sorted(os.listdir(extracted)) == sorted(["control", "md5sums"] + MAINTAINER_SCRIPTS), \
        f"the package's control files are {sorted(os.listdir(extracted))}"
    for script in MAINTAINER_SCRIPTS:
        # Each is a shell script dpkg runs: executable, and sh reads it without a syntax error.
        path = os.path.join(extracted, script)
        assert os.stat(path).st_mode & 0o111, f"{script} is not executable"
        checked = subprocess.run(["sh", "-n", path], capture_output=True, text=True, timeout=60)
        assert checked.returncode == 0, f"{script}: {checked.stderr}"
    print(f"{deb}: {', '.join(expected)}; root/root, dated {epoch}; the download's program, rule and guide; "
          f"{fields['Package']} {fields['Version']} {fields['Architecture']}; {', '.join(MAINTAINER_SCRIPTS)}")


def deb_reproducible(work):
    first, second = read(deb_of(work, "a")), read(deb_of(work, "b"))
    if first != second:
        scratch = work.scratch("deb_reproducible")
        for tree in TREES:
            os.makedirs(os.path.join(scratch, tree))
        a, b = (data_members(deb_of(work, tree), os.path.join(scratch, tree)) for tree in TREES)
        for path in sorted(set(a) | set(b)):
            if path not in a or path not in b or a[path][1] != b[path][1] or \
                    a[path][0].get_info() != b[path][0].get_info():
                print(f"{path} differs")
    assert first == second, "two builds of the Debian package from the same inputs differ"
    print(f"the two packages are the same {len(first)} bytes")


def deb_lintian(work):
    deb = deb_of(work, "a")
    # (With --show-overrides lintian counts an overridden error as one.)
    result = subprocess.run([work.config.lintian, "--info", "--display-info", "--pedantic",
                             "--fail-on", "error,warning", deb], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=600)
    print(f"lintian: status {result.returncode}\n{result.stdout}{result.stderr}")
    said = [line for line in result.stdout.splitlines()
            if line[:2] in ("E:", "W:") or "unused-override" in line or "mismatched-override" in line]
    assert result.returncode == 0 and not said, f"lintian finds errors or warnings in {deb}: {said}"
    # The overrides the package carries are those this test knows of, each used.
    members = data_members(deb, work.scratch("deb_lintian"))
    carried = members[names(work, "usr/share/lintian/overrides/{package}")][1].decode().splitlines()
    overrides = sorted(line.split(": ", 1)[1] for line in carried if line and not line.startswith("#"))
    expected = sorted(names(work, o) for o in OVERRIDES)
    assert overrides == expected, f"the package overrides {overrides}, not {expected}"


def downloads(work, tree):
    folder = os.path.join(work.tree(tree), "release")
    return folder, [work.built_archive(tree), deb_of(work, tree)]


def signature(work):
    folder, files = downloads(work, "b")
    openpgp.check_signed(work.config, work.gnupg, signing_key(work), folder, files,
                         work.scratch("signature"))
    folder_a, files_a = downloads(work, "a")
    with open(os.path.join(folder_a, openpgp.SUMS), "rb") as a, open(os.path.join(folder, openpgp.SUMS), "rb") as b:
        assert a.read() == b.read(), "the unsigned and the signed build's SHA256SUMS differ"
    openpgp.check_unsigned(folder_a, work.read_log("a"))

    # The guide's own commands check the signed downloads, with the throwaway key as the supplier's.
    openpgp.check_guide_verifies(work.guide(), GUIDE, folder, work.gnupg, one_command)


def deb_guide(work):
    """The guide says how to install the package file and how to remove the package."""
    guide = work.guide()
    for command in (f"sudo apt install ./{work.config.deb_file}", f"sudo apt remove {work.config.deb_package}",
                    work.config.deb_command):
        assert program_texts.quoted_in(guide, command + "\n", "\n"), f"{GUIDE} does not say {command}"
    print(f"{GUIDE} installs ./{work.config.deb_file} with apt and removes {work.config.deb_package}")


def signing_key(work):
    listed = openpgp.gpg(work.config, work.gnupg, "--with-colons", "--list-secret-keys").stdout.decode()
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


def no_key_material(work):
    # The signed tree, its downloads and logs; the unpacked download.
    places = [work.tree("b"), work.archives, work.logs, os.path.dirname(work.extracted("b"))]
    openpgp.check_no_secret(work.config, work.gnupg, signing_key(work), places)


# Each row: a RELEASE_OPENPGP_KEY that is no fingerprint, which must not reach gpg's command line.
NOT_FINGERPRINTS = [
    ("39 digits", "0123456789ABCDEF0123456789ABCDEF0123456"),
    ("41 digits", "0123456789ABCDEF0123456789ABCDEF012345678"),
    ("a gpg option", "--export-secret-keys"),
    ("spaces as gpg shows them", "0123 4567 89AB CDEF 0123  4567 89AB CDEF 0123 4567"),
    ("a name", "ZRM updater"),
    ("40 characters, not all hexadecimal", "0123456789ABCDEF0123456789ABCDEF0123456G"),
]


def fingerprint_checked(work):
    """Neither the build's configuration nor the signing step takes anything but a fingerprint as the key."""
    scratch = work.scratch("fingerprint_checked")
    recorder = os.path.join(scratch, "gpg")
    called = os.path.join(scratch, "called")
    with open(recorder, "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >>"{called}"\n')
    os.chmod(recorder, 0o755)
    download = os.path.join(scratch, "download.tar.gz")
    with open(download, "wb") as f:
        f.write(b"x")
    failures = []
    for what, key in NOT_FINGERPRINTS:
        result = subprocess.run([sys.executable, "-B", os.path.join(SOURCE_DIR, "release", "sign_downloads.py"),
                                 "--folder", scratch, "--gpg", recorder, "--key=" + key, download],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        print(f"{what}: status {result.returncode}, {result.stderr.strip()}")
        if result.returncode == 0 or "not an OpenPGP fingerprint" not in result.stderr or os.path.exists(called):
            failures.append(what)
    # The configuration refuses one too, before any build.
    tree = os.path.join(scratch, "tree")
    result = subprocess.run(["cmake", "-S", work.config.source_dir, "-B", tree, "-G", work.config.generator,
                             "-DCMAKE_MAKE_PROGRAM=" + work.config.make_program, "-DUPDATER_BUILD_TESTS=OFF",
                             "-DRELEASE_OPENPGP_KEY=" + NOT_FINGERPRINTS[0][1]], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=300)
    print(f"configured with {NOT_FINGERPRINTS[0][0]}: status {result.returncode}")
    if result.returncode == 0 or "not the 40 of a fingerprint" not in result.stderr:
        failures.append("the configuration with " + NOT_FINGERPRINTS[0][0])
        print(result.stdout[-2000:] + result.stderr[-2000:])
    shutil.rmtree(tree, ignore_errors=True)
    assert not failures, f"taken as a key: {', '.join(failures)}"


def cleanup(work):
    openpgp.remove_keyring(work.config, work.gnupg)
    assert not os.path.exists(work.gnupg), f"{work.gnupg} is still there"
    print(f"removed {work.gnupg}")


CASES = {"deb_contents": deb_contents, "deb_guide": deb_guide, "deb_reproducible": deb_reproducible, "deb_lintian": deb_lintian,
         "signature": signature, "no_key_material": no_key_material, "fingerprint_checked": fingerprint_checked,
         "cleanup": cleanup}


def main():
    run_named_case(CASES, lambda config, name, case: case(Work(config)))


if __name__ == "__main__":
    main()
