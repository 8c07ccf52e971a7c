"""What the downloads for device owners have in common, whatever the archive
format: the date their files carry, the guide's line endings, SHA256SUMS,
the staging folder made afresh, and the build's notices.
"""
import hashlib
import os
import shutil
import subprocess

GUIDE_NAME = "README.txt"
SUMS_NAME = "SHA256SUMS"
# The date of files when neither SOURCE_DATE_EPOCH nor a commit gives one:
# the earliest time a zip entry can carry (1980-01-01 00:00 UTC), which a
# tar entry carries as well.
NO_DATE_EPOCH = 315532800


def source_date_epoch(source_dir):
    """The time the archive's files are dated: SOURCE_DATE_EPOCH, else the last commit's, else NO_DATE_EPOCH."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        commit = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"], capture_output=True,
                                text=True, timeout=60)
        if commit.returncode == 0 and commit.stdout.strip():
            return int(commit.stdout.strip())
    except (OSError, subprocess.TimeoutExpired, ValueError):
        pass
    return NO_DATE_EPOCH


def read_guide(path, newline):
    """The guide's ASCII text with NEWLINE ending each line, as it is shipped."""
    with open(path, encoding="ascii", newline="") as f:
        text = f.read()
    return text.replace("\r\n", "\n").replace("\n", newline).encode("ascii")


def sha256sums(files):
    """SHA256SUMS of FILES, (name, data) pairs: the format sha256sum -c reads, with the names as shipped."""
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files).encode("ascii")


def fresh_folder(path):
    """PATH emptied of what an earlier build left there."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def write_file(folder, name, data, mode=0o644):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    # Whatever the umask: the staging folder is the download unpacked.
    os.chmod(path, mode)
    return path


def add_common_arguments(parser):
    for option in ("--guide", "--source-dir", "--staging", "--archive"):
        parser.add_argument(option, required=True)
    parser.add_argument("--standin-firmware", action="store_true")


def say_if_standin(args):
    if args.standin_firmware:
        print(f"release: {args.archive} holds the STAND-IN firmware, not the real release: not for devices")


def say_placeholders(made, placeholders):
    """Says loudly that MADE carries each stand-in value of PLACEHOLDERS, as the supplier must replace them."""
    for text in placeholders:
        print(f"release: {made} names the PLACEHOLDER {text}: not for stations")
