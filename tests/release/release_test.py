#!/usr/bin/env python3
"""Tests of the release archive that device owners download.

Usage: release_test.py CONFIG_JSON CASE

The build case is the fixture of the others. It makes a throwaway
code-signing certificate and key with openssl, then builds the release
target in two scratch build trees configured from this source tree as from
a clean clone: tree "a" unsigned; tree "b" unsigned under another time zone,
umask and an explicit SOURCE_DATE_EPOCH, then configured again with the
throwaway certificate and built signed. The cleanup case removes the key
material; all of it lives in this build tree only.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import time
import zipfile

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "release"), os.path.join(SOURCE_DIR, "tests", "wine")]
import make_release
import openpgp
import program_texts
from release_builds import at_once, build_release, configure, environment_and_epoch, run, sums_of
from wine_env import Config, run_named_case

EXE, GUIDE, SUMS = make_release.EXE_NAME, make_release.GUIDE_NAME, make_release.SUMS_NAME
SIGNER = "ZRM updater throwaway test signer"
ARCHIVES = ("unsigned-a", "unsigned-b", "signed")
# The PE header fields that signing changes besides appending the signature.
CHECKSUM_OFFSET = 64  # in the optional header
CERTIFICATE_DIRECTORY = 4


class Work:
    """The files of these tests in the build tree."""

    def __init__(self, config):
        self.config = config
        self.root = config.work_dir
        self.signing = os.path.join(self.root, "signing")
        self.key = os.path.join(self.signing, "key.pem")
        self.certificate = os.path.join(self.signing, "certificate.pem")
        self.password_file = os.path.join(self.signing, "password.txt")
        self.pkcs12 = os.path.join(self.signing, "signer.p12")
        self.gnupg = os.path.join(self.signing, "gnupg")
        self.logs = os.path.join(self.root, "logs")
        self.archives = os.path.join(self.root, "archives")

    def tree(self, name):
        return os.path.join(self.root, "tree-" + name)

    def built_archive(self, tree):
        return os.path.join(self.tree(tree), "release", f"ZRM362_374_386_398_Updater-{self.config.version}.zip")

    def built_exe(self, tree):
        return os.path.join(self.tree(tree), "updater", EXE)

    def archive(self, name):
        return os.path.join(self.archives, name + ".zip")

    def extracted(self, name):
        return os.path.join(self.root, "extracted", name)

    def log(self, name):
        return os.path.join(self.logs, name + ".txt")

    def read_log(self, name):
        with open(self.log(name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def password(self):
        with open(self.password_file) as f:
            return f.readline().rstrip("\n")


# ---- the fixture

def make_signing_material(work):
    os.makedirs(work.signing)
    log = work.log("signing")
    # A random password, given to openssl and osslsigncode in its file only.
    with open(os.open(work.password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(os.urandom(16).hex() + "\n")
    run([work.config.openssl, "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", work.key,
         "-out", work.certificate, "-days", "2", "-subj", "/CN=" + SIGNER,
         "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning"], log)
    run([work.config.openssl, "pkcs12", "-export", "-in", work.certificate, "-inkey", work.key, "-out", work.pkcs12,
         "-passout", "file:" + work.password_file], log)
    return openpgp.make_key(work.config, work.gnupg)


def build_tree_a(work, env):
    env = dict(env, TZ="UTC")
    configure(work.config, work.tree("a"), work.log("a-unsigned"))
    build_release(work.tree("a"), work.log("a-unsigned"), env)
    shutil.copyfile(work.built_archive("a"), work.archive("unsigned-a"))


def build_tree_b(work, env, epoch, fingerprint):
    # Another zone, umask and the time given outright: none of them may show in the archive.
    env = dict(env, TZ="Pacific/Kiritimati", SOURCE_DATE_EPOCH=str(epoch))
    configure(work.config, work.tree("b"), work.log("b-unsigned"))
    build_release(work.tree("b"), work.log("b-unsigned"), env, umask=0o077)
    shutil.copyfile(work.built_archive("b"), work.archive("unsigned-b"))
    configure(work.config, work.tree("b"), work.log("b-signed"), "-DRELEASE_SIGNING_PKCS12=" + work.pkcs12,
              "-DRELEASE_SIGNING_PASSWORD_FILE=" + work.password_file, "-DRELEASE_OPENPGP_KEY=" + fingerprint)
    build_release(work.tree("b"), work.log("b-signed"), dict(env, GNUPGHOME=work.gnupg))
    shutil.copyfile(work.built_archive("b"), work.archive("signed"))


def remove_wine_prefix(work, tree):
    """The scratch trees' Wine prefixes (over 1 GB each) served only the converter at build time."""
    prefix = os.path.join(work.tree(tree), "wineprefix")
    if os.path.isdir(prefix):
        subprocess.run([work.config.wineserver, "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)


def build(work):
    for path in (work.signing, work.logs, work.archives, work.tree("a"), work.tree("b"),
                 os.path.join(work.root, "extracted")):
        shutil.rmtree(path, ignore_errors=True)
    os.makedirs(work.logs)
    os.makedirs(work.archives)
    fingerprint = make_signing_material(work)
    env, epoch = environment_and_epoch(work.config.source_dir)
    try:
        at_once((build_tree_a, work, env), (build_tree_b, work, env, epoch, fingerprint))
    finally:
        for tree in ("a", "b"):
            remove_wine_prefix(work, tree)
    for name in ARCHIVES:
        with zipfile.ZipFile(work.archive(name)) as archive:
            archive.extractall(work.extracted(name))
    print(f"built {', '.join(ARCHIVES)} in {work.archives}")


def cleanup(work):
    openpgp.remove_keyring(work.config, work.gnupg)
    shutil.rmtree(work.signing, ignore_errors=True)
    print(f"removed {work.signing}")


# ---- the checks

def contents(work):
    epoch = make_release.source_date_epoch(work.config.source_dir)
    dated = time.gmtime(max(epoch, make_release.ZIP_EPOCH))
    date = dated[:5] + (dated.tm_sec // 2 * 2,)  # a zip entry's time counts in steps of 2 s
    shipped = {}
    for name in ARCHIVES:
        with zipfile.ZipFile(work.archive(name)) as archive:
            infos = archive.infolist()
            assert [i.filename for i in infos] == [EXE, GUIDE, SUMS], \
                f"{name}: the archive holds {[i.filename for i in infos]}"
            for info in infos:
                assert info.date_time == date, f"{name}: {info.filename} is dated {info.date_time}, not {date}"
                assert info.create_system == 3 and info.external_attr == make_release.FILE_MODE << 16, \
                    f"{name}: {info.filename} has the attributes {info.create_system}, {info.external_attr:#x}"
            files = {i.filename: archive.read(i) for i in infos}
        sums = sums_of(files[SUMS].decode("ascii"))
        assert list(sums) == [EXE, GUIDE], f"{name}: SHA256SUMS names {list(sums)}"
        for file, digest in sums.items():
            assert hashlib.sha256(files[file]).hexdigest() == digest, f"{name}: SHA256SUMS is wrong for {file}"
        shipped[name] = files
        print(f"{name}: {EXE}, {GUIDE}, {SUMS} dated {date}; SHA256SUMS matches")

    with open(work.built_exe("a"), "rb") as f:
        assert shipped["unsigned-a"][EXE] == f.read(), "the unsigned archive's exe is not the exe as built"
    assert shipped["signed"][EXE] != shipped["unsigned-b"][EXE], "the signed archive's exe is the unsigned one"
    assert "NOT SIGNED" in work.read_log("a-unsigned"), "building the unsigned release does not say it is unsigned"
    assert "NOT SIGNED" not in work.read_log("b-signed") and "exe signed with" in work.read_log("b-signed"), \
        "building the signed release does not say it is signed"


def reproducible(work):
    with open(work.archive("unsigned-a"), "rb") as a, open(work.archive("unsigned-b"), "rb") as b:
        first, second = a.read(), b.read()
    if first != second:
        for name in (EXE, GUIDE, SUMS):
            with zipfile.ZipFile(work.archive("unsigned-a")) as za, zipfile.ZipFile(work.archive("unsigned-b")) as zb:
                ia, ib = za.getinfo(name), zb.getinfo(name)
                print(f"{name}: same bytes {za.read(name) == zb.read(name)}, dates {ia.date_time} {ib.date_time}, "
                      f"attributes {ia.external_attr:#x} {ib.external_attr:#x}")
    assert first == second, "two builds of the unsigned release from the same inputs differ"
    print(f"the two unsigned archives are the same {len(first)} bytes, sha256 {hashlib.sha256(first).hexdigest()}")


def osslsigncode(work, *args):
    return subprocess.run([work.config.osslsigncode, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)


def verify(work, exe):
    return osslsigncode(work, "verify", "-CAfile", work.certificate, "-in", exe)


def pe_layout(data):
    """(offset of the checksum field, offset of the certificate table's directory entry, that entry)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    entry = optional + 96 + 8 * CERTIFICATE_DIRECTORY
    return optional + CHECKSUM_OFFSET, entry, struct.unpack_from("<II", data, entry)


def signature(work):
    signed_exe = os.path.join(work.extracted("signed"), EXE)
    checked = verify(work, signed_exe)
    print(checked.stdout + checked.stderr)
    assert checked.returncode == 0 and "Signature verification: ok" in checked.stdout, \
        "osslsigncode verify does not accept the signed exe with the throwaway certificate"
    assert "/CN=" + SIGNER in checked.stdout, "the signer is not the throwaway certificate"

    with open(signed_exe, "rb") as f:
        signed = f.read()
    with open(work.built_exe("b"), "rb") as f:
        unsigned = f.read()
    # What signing changed: the checksum field and the certificate table's
    # entry in the header, and the table appended at the end; nothing else.
    checksum, entry, (table, size) = pe_layout(signed)
    assert pe_layout(unsigned)[2] == (0, 0), "the unsigned exe already has a certificate table"
    assert table == len(unsigned) and table + size == len(signed), \
        f"the certificate table ({table}, {size} bytes) is not what was appended to the {len(unsigned)}-byte exe"
    changed = [i for i in range(len(unsigned)) if signed[i] != unsigned[i]]
    allowed = set(range(checksum, checksum + 4)) | set(range(entry, entry + 8))
    assert set(changed) <= allowed, f"signing changed bytes outside the signature: {changed[:20]}"
    removed = os.path.join(work.root, "signature-removed.exe")
    if os.path.exists(removed):
        os.remove(removed)  # osslsigncode writes no file that exists
    result = osslsigncode(work, "remove-signature", "-in", signed_exe, "-out", removed)
    assert result.returncode == 0, result.stdout + result.stderr
    with open(removed, "rb") as f:
        assert f.read() == unsigned, "the signed exe without its signature is not the unsigned exe"
    print(f"the signed exe is the unsigned one ({len(unsigned)} bytes) with a {size}-byte signature; "
          f"bytes changed in the header: {changed}")

    # The password was in its file only: in no file of the build tree, no build output, not in the archive.
    password = work.password().encode()
    leaks = []
    for folder, _, files in os.walk(work.tree("b")):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if password in f.read():
                    leaks.append(path)
    for log in ("b-unsigned", "b-signed"):
        if password.decode() in work.read_log(log):
            leaks.append(work.log(log))
    with open(work.archive("signed"), "rb") as f:
        if password in f.read():
            leaks.append(work.archive("signed"))
    assert not leaks, f"the PKCS#12 password is in {leaks}"
    print("the password is in no file of the build tree, its logs, or the archive")


# Each row: a byte of the signed exe to change, found in the file as named.
TAMPERED_BYTES = [
    ("the program's code", lambda data, sections: sections[".text"] + 0x100),
    ("the banner text", lambda data, sections: data.index(b"ZRM362_374_386_398_Updater with firmware version")),
    ("the subsystem in the PE header", lambda data, sections: pe_layout(data)[0] + 4),
]


def section_offsets(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    sections = {}
    for i in range(count):
        name, raw = struct.unpack_from("<8s12xI", data, table + 40 * i)
        sections[name.rstrip(b"\0").decode()] = raw
    return sections


def tampered(work):
    signed_exe = os.path.join(work.extracted("signed"), EXE)
    with open(signed_exe, "rb") as f:
        signed = f.read()
    folder = os.path.join(work.root, "tampered")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    failures = []
    for i, (what, where) in enumerate(TAMPERED_BYTES):
        offset = where(signed, section_offsets(signed))
        data = bytearray(signed)
        data[offset] ^= 0x01
        path = os.path.join(folder, f"{i}.exe")
        with open(path, "wb") as f:
            f.write(data)
        result = verify(work, path)
        print(f"{what}, byte {offset:#x}: osslsigncode verify status {result.returncode}")
        if result.returncode == 0:
            failures.append(what)
            print(result.stdout)
    assert not failures, f"a changed byte in {', '.join(failures)} still passes verification"


def signing_key(work):
    listed = openpgp.gpg(work.config, work.gnupg, "--with-colons", "--list-secret-keys").stdout.decode()
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


def checksums_signature(work):
    """SHA256SUMS beside the signed build's zip, signed with the throwaway OpenPGP key; none beside the unsigned."""
    folder = os.path.join(work.tree("b"), "release")
    scratch = os.path.join(work.root, "checksums_signature")
    shutil.rmtree(scratch, ignore_errors=True)
    openpgp.check_signed(work.config, work.gnupg, signing_key(work), folder, [work.built_archive("b")], scratch)
    openpgp.check_unsigned(os.path.join(work.tree("a"), "release"), work.read_log("a-unsigned"))


def no_openpgp_key_material(work):
    openpgp.check_no_secret(work.config, work.gnupg, signing_key(work),
                            [work.tree("b"), work.archives, work.logs, work.extracted("signed")])


def guide(work):
    version = work.config.version
    texts = program_texts.texts_of(work.config.program_sources, version, work.config.source_dir)
    quoted = [t for t in texts if not program_texts.is_layout(t[2])]
    assert quoted, "no text found in the program's sources"
    for name in ARCHIVES[::2]:
        with open(os.path.join(work.extracted(name), GUIDE), "rb") as f:
            raw = f.read()
        text = raw.decode("ascii")
        assert "\n" not in text.replace("\r\n", "") and "\r" not in text.replace("\r\n", ""), \
            f"{name}: {GUIDE} has line endings other than CRLF"
        missing = [t for t in quoted if not program_texts.quoted_in(text, t[2])]
        for path, line, message in missing:
            print(f"{name}: {GUIDE} does not quote the text of {path}:{line}: {message!r}")
        assert not missing, f"{name}: {GUIDE} misses {len(missing)} of the program's texts"
        for file in (EXE, GUIDE, SUMS):
            assert file in text, f"{name}: {GUIDE} does not name {file}"
    for path, line, message in quoted:
        print(f"quoted: {path}:{line}: {message!r}")


# Each row: a piece of C++ source, and the texts the reader finds in it (or
# the start of its error).
READER_CASES = [
    ('stop_with_error("a\\n"\n  "b\\n");', ["a\nb\n"]),                       # adjacent literals
    ('progress_print("v %s\\n\\n", FIRMWARE_VERSION);', ["v 9.1\n\n"]),       # the version formatted in
    ('progress_print("v " UPDATER_VERSION " ok\\n");', ["v 9.1 ok\n"]),       # the version as a macro
    ('std::printf("err %ld: %s\\n", static_cast<long>(code), text);', ["err %ld: %s\n"]),  # other conversions stay
    ('progress_print("%i of %s", n, FIRMWARE_VERSION);', ["%i of 9.1"]),      # conversions paired in order
    ('std::puts("Non-ERROR_IO_PENDING");', ["Non-ERROR_IO_PENDING\n"]),      # puts ends the line
    ('std::fprintf(stderr, "e\\t\\"q\\" \\\\ 100%%\\n");', ['e\t"q" \\ 100%\n']),  # escapes
    ('// progress_print("no");\n/* puts("no"); */ int progress_print(const char* f, ...) {', []),  # comments, definition
    ("char c = '\"'; progress_print(\"after\");", ["after"]),                # a quote in a char literal
    ('progress_print(message);', "<source>:1: cannot read"),                 # not a literal: an error
]

# Each row: a guide's text (LF here, CRLF as checked), a program text, whether the guide quotes it.
QUOTING_CASES = [
    ("x\n    a\n    b\n", "a\nb\n", True),
    ("x\n    a\n\n    b\n", "a\n\nb\n", True),      # an empty line stays empty
    ("x\n    a\n    \n    b\n", "a\n\nb\n", False),
    ("x\na\n", "a\n", False),                       # not indented
    ("x\n    ab\n", "a\n", False),                  # the guide's line goes on, the program's ends
    ("x\n    Writing firmware....\n", "Writing firmware", True),  # the program's line goes on too
    ("x\n    a\n", "a\n\n", True),                  # trailing line breaks are layout
]


def reader(work):
    failures = []
    for source, expected in READER_CASES:
        try:
            found = [text for _, _, text in program_texts.texts_in(source, "9.1")]
        except program_texts.Unreadable as error:
            found = str(error)
        ok = found == expected if isinstance(expected, list) else str(found).startswith(expected)
        print(("ok:   " if ok else "FAIL: ") + f"{source!r} -> {found!r}")
        if not ok:
            failures.append(source)
    # The Windows guide ends its lines with CRLF, the Linux guide with LF.
    for guide_text, text, expected in QUOTING_CASES:
        for newline in ("\r\n", "\n"):
            guide = guide_text.replace("\n", newline)
            ok = program_texts.quoted_in(guide, text, newline) == expected
            print(("ok:   " if ok else "FAIL: ") + f"{text!r} {'is' if expected else 'is not'} quoted in {guide!r}")
            if not ok:
                failures.append(text)
    assert not failures, f"{len(failures)} case(s) failed"


def no_device_under_wine(work):
    from updater_plain import run_to_not_found
    wine = Config(work.config.wine_config)
    scratch = wine.scratch("release_signed_no_device")
    run_to_not_found(wine, os.path.join(work.extracted("signed"), EXE), wine.test_env("plain"), scratch)


CASES = {"build": build, "cleanup": cleanup, "contents": contents, "reproducible": reproducible,
         "signature": signature, "tampered": tampered, "guide": guide, "reader": reader,
         "checksums_signature": checksums_signature, "no_openpgp_key_material": no_openpgp_key_material,
         "no_device_under_wine": no_device_under_wine}


def main():
    run_named_case(CASES, lambda config, name, case: case(Work(config)))


if __name__ == "__main__":
    main()
