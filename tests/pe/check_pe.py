#!/usr/bin/env python3
"""Checks the shipped Windows program's PE image: what it is, what it imports,
how it may be loaded, and the manifest and version it carries.

Usage: check_pe.py --version VERSION PROGRAM.exe
       check_pe.py --version VERSION --expect-failure TEXT PROGRAM.exe
VERSION is the project's version (8.43), which the version resource and the
manifest must carry. Prints each check; exits 1 when any fails. With --expect-failure it exits 0
only when the check whose description starts with TEXT fails: a test that
the checker can tell a bad program from a good one.

The image is read with Debian's python3-pefile, the reader the field uses,
not with a parser of ours.
"""
import re
import sys

import pefile

PROGRAM_NAME = "ZRM362_374_386_398_Updater"
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}


def resources(pe, type_id):
    """The bytes of every resource of TYPE_ID, whatever its name and language."""
    found = []
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for rtype in directory.entries if directory else []:
        if rtype.id != type_id:
            continue
        for name in rtype.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found.append(pe.get_data(entry.OffsetToData, entry.Size))
    return found


def version_info(pe):
    """(fixed file version as four numbers, StringFileInfo values) of the version resource."""
    fixed = None
    if getattr(pe, "VS_FIXEDFILEINFO", None):
        info = pe.VS_FIXEDFILEINFO[0]
        fixed = (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                 info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF)
    values = {}
    for file_info in getattr(pe, "FileInfo", []) or []:
        for block in file_info:
            if getattr(block, "Key", b"") == b"StringFileInfo":
                for table in block.StringTable:
                    values.update({k.decode("latin-1"): v.decode("latin-1") for k, v in table.entries.items()})
    return fixed, values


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
        pe = pefile.PE(path)
    except (OSError, pefile.PEFormatError) as error:
        print("FAIL: %s is not a readable PE image: %s" % (path, error))
        return 1

    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    check(header.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], "machine is x86 (0x%04X)" % header.Machine)
    check(optional.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE, "32-bit PE optional header (0x%04X)" % optional.Magic)
    check(optional.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"],
          "console subsystem (%d)" % optional.Subsystem)
    check(header.TimeDateStamp == 0, "no link timestamp, so builds are reproducible (0x%08X)" % header.TimeDateStamp)
    check(optional.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "DYNAMIC_BASE (ASLR) set")
    check(optional.IMAGE_DLLCHARACTERISTICS_NX_COMPAT, "NX_COMPAT (DEP) set")
    relocations = optional.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    check(not header.IMAGE_FILE_RELOCS_STRIPPED and relocations.Size > 0 and
          bool(getattr(pe, "DIRECTORY_ENTRY_BASERELOC", None)), "relocations kept, so the image can be moved")

    imports = [entry.dll.decode("latin-1") for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    delayed = [entry.dll.decode("latin-1") for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    lowered = {name.lower() for name in imports + delayed}
    check(bool(imports) and lowered <= ALLOWED_IMPORTS,
          "imports only %s (imports: %s)" % (", ".join(sorted(ALLOWED_IMPORTS)), ", ".join(imports + delayed)))

    manifests = resources(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])
    manifest = manifests[0].decode("utf-8", errors="replace") if manifests else ""
    check(len(manifests) == 1, "one embedded manifest (%d)" % len(manifests))
    check('requestedExecutionLevel level="asInvoker"' in manifest, "manifest asks for asInvoker")
    check(manifest.count("<supportedOS ") == 4, "manifest names Windows 7, 8, 8.1 and 10/11")
    dotted = ".".join(str(n) for n in numbers)
    check(re.search(r'<assemblyIdentity [^>]*version="%s"' % re.escape(dotted), manifest) is not None,
          "manifest's assembly version is %s" % dotted)

    versions = resources(pe, pefile.RESOURCE_TYPE["RT_VERSION"])
    check(len(versions) == 1, "one version resource (%d)" % len(versions))
    fixed, values = version_info(pe)
    check(fixed == numbers, "fixed file version %s (%s)" % (dotted, fixed))
    for key, expected in (("FileVersion", version), ("ProductVersion", version),
                          ("OriginalFilename", PROGRAM_NAME + ".exe"), ("InternalName", PROGRAM_NAME)):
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
