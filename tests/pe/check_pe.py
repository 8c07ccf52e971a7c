#!/usr/bin/env python3
"""Checks the shipped Windows program's PE image: what it is, what it imports,
how it may be loaded, and the manifest and version it carries.

Usage: check_pe.py --version VERSION PROGRAM.exe
       check_pe.py --version VERSION --expect-failure TEXT PROGRAM.exe
VERSION is the project's version (8.43), which the version resource and the
manifest must carry. Prints each check; exits 1 when any fails. With --expect-failure it exits 0
only when the check whose description starts with TEXT fails: a test that
the checker can tell a bad program from a good one.
"""
import re
import struct
import sys

ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
IMAGE_FILE_MACHINE_I386 = 0x014C
PE32_MAGIC = 0x010B
SUBSYSTEM_WINDOWS_CUI = 3
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
RT_VERSION = 16
RT_MANIFEST = 24
DIRECTORY_IMPORT = 1
DIRECTORY_RESOURCE = 2
DIRECTORY_BASERELOC = 5


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.timestamp, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        if self.magic != PE32_MAGIC:
            raise ValueError("not a 32-bit PE (optional header magic 0x%04X)" % self.magic)
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, opt + 68)
        count = struct.unpack_from("<I", data, opt + 92)[0]
        self.directories = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(count)]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA 0x%X lies in no section" % rva)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def imports(self):
        rva, size = self.directories[DIRECTORY_IMPORT]
        names = []
        at = self.offset(rva)
        while True:
            fields = struct.unpack_from("<IIIII", self.data, at)
            if not any(fields):
                return names
            names.append(self.cstring(fields[3]))
            at += 20

    def resources(self):
        """(type, name, bytes) for every resource, names and languages by id."""
        rva, _ = self.directories[DIRECTORY_RESOURCE]
        if rva == 0:
            return []
        base = self.offset(rva)
        found = []

        def entries(table):
            named, ids = struct.unpack_from("<HH", self.data, base + table + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, base + table + 16 + 8 * i)
                yield ident, target

        for rtype, t1 in entries(0):
            for name, t2 in entries(t1 & 0x7FFFFFFF):
                for _, leaf in entries(t2 & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.append((rtype, name, self.data[start:start + size]))
        return found


def version_strings(blob):
    """The StringFileInfo values of a VERSIONINFO resource, and its fixed file version."""
    fixed = blob.find(struct.pack("<I", 0xFEEF04BD))
    file_version = None
    if fixed >= 0:
        ms, ls = struct.unpack_from("<II", blob, fixed + 8)
        file_version = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    text = blob.decode("utf-16-le", errors="replace")
    values = {}
    for key in ("FileDescription", "FileVersion", "ProductName", "ProductVersion", "OriginalFilename"):
        at = text.find(key + "\0")
        if at >= 0:
            rest = text[at + len(key):].lstrip("\0")
            values[key] = rest.split("\0", 1)[0]
    return file_version, values


def main():
    args = sys.argv[1:]
    usage = "usage: check_pe.py --version VERSION [--expect-failure TEXT] PROGRAM.exe"
    if len(args) < 3 or args[0] != "--version":
        sys.exit(usage)
    version, args = args[1], args[2:]
    numbers = tuple(int(n) for n in version.split("."))
    numbers += (0,) * (4 - len(numbers))
    expected_failure = None
    if len(args) == 3 and args[0] == "--expect-failure":
        expected_failure, args = args[1], args[2:]
    if len(args) != 1:
        sys.exit(usage)
    path = args[0]
    failures = []

    def check(ok, what):
        print(("ok:   " if ok else "FAIL: ") + what)
        if not ok:
            failures.append(what)

    try:
        image = Image(open(path, "rb").read())
    except (OSError, ValueError, struct.error) as error:
        print("FAIL: %s is not a readable 32-bit PE image: %s" % (path, error))
        return 1

    check(image.machine == IMAGE_FILE_MACHINE_I386, "machine is x86 (0x%04X)" % image.machine)
    check(image.subsystem == SUBSYSTEM_WINDOWS_CUI, "console subsystem (%d)" % image.subsystem)
    check(image.timestamp == 0, "no link timestamp, so builds are reproducible (0x%08X)" % image.timestamp)
    check(image.dll_characteristics & DYNAMIC_BASE, "DYNAMIC_BASE (ASLR) set")
    check(image.dll_characteristics & NX_COMPAT, "NX_COMPAT (DEP) set")
    check(image.characteristics & 0x0001 == 0 and image.directories[DIRECTORY_BASERELOC][1] > 0,
          "relocations kept, so the image can be moved")

    imports = image.imports()
    lowered = {name.lower() for name in imports}
    check(bool(imports) and lowered <= ALLOWED_IMPORTS,
          "imports only %s (imports: %s)" % (", ".join(sorted(ALLOWED_IMPORTS)), ", ".join(imports)))

    resources = image.resources()
    manifests = [blob for rtype, _, blob in resources if rtype == RT_MANIFEST]
    manifest = manifests[0].decode("utf-8", errors="replace") if manifests else ""
    check(len(manifests) == 1, "one embedded manifest (%d)" % len(manifests))
    check('requestedExecutionLevel level="asInvoker"' in manifest, "manifest asks for asInvoker")
    check(manifest.count("<supportedOS ") == 4, "manifest names Windows 7, 8, 8.1 and 10/11")
    dotted = ".".join(str(n) for n in numbers)
    check(re.search(r'<assemblyIdentity [^>]*version="%s"' % re.escape(dotted), manifest) is not None,
          "manifest's assembly version is %s" % dotted)

    versions = [blob for rtype, _, blob in resources if rtype == RT_VERSION]
    check(len(versions) == 1, "one version resource (%d)" % len(versions))
    fixed, values = version_strings(versions[0]) if versions else (None, {})
    check(fixed == numbers, "fixed file version %s (%s)" % (dotted, fixed))
    for key, expected in (("FileVersion", version), ("ProductVersion", version),
                          ("OriginalFilename", "ZRM362_374_386_398_Updater.exe")):
        check(values.get(key) == expected, "%s is %s (%r)" % (key, expected, values.get(key)))
    for key in ("FileDescription", "ProductName"):
        check("ZRM362/374/386/398" in values.get(key, "") and "updater" in values.get(key, "").lower(),
              "%s names the ZRM362/374/386/398 updater (%r)" % (key, values.get(key)))

    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    if expected_failure is not None:
        caught = any(what.startswith(expected_failure) for what in failures)
        print(("as expected, failed: " if caught else "FAIL: did not fail: ") + expected_failure)
        return 0 if caught else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
