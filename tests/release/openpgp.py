"""What the tests of every download's signed checksums share: a throwaway
OpenPGP key in a keyring of the tests' own inside the build tree, gpg's
verdict on SHA256SUMS.asc, and the search for the key's secret where it must
not be.
"""
import hashlib
import os
import shutil
import subprocess

SIGNER = "ZRM updater throwaway test signer <zrm-updater-test@example.com>"
SUMS, SIGNATURE = "SHA256SUMS", "SHA256SUMS.asc"
ARMOURED_SECRET = b"PRIVATE KEY BLOCK"


def gpg(config, home, *args, timeout=120):
    return subprocess.run([config.gpg, "--homedir", home, "--batch", "--no-tty", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def make_key(config, home):
    """A signing key without a passphrase in a fresh keyring at HOME; its fingerprint."""
    remove_keyring(config, home)
    os.makedirs(home, mode=0o700)
    made = gpg(config, home, "--passphrase", "", "--quick-gen-key", SIGNER, "ed25519", "sign", "1d")
    assert made.returncode == 0, f"gpg --quick-gen-key failed:\n{made.stderr.decode(errors='replace')}"
    listed = gpg(config, home, "--with-colons", "--list-secret-keys").stdout.decode().splitlines()
    fingerprints = [line.split(":")[9] for line in listed if line.startswith("fpr:")]
    assert len(fingerprints) == 1, f"the throwaway keyring lists {fingerprints}"
    return fingerprints[0]


def remove_keyring(config, home):
    """The keyring and its agent gone: nothing of the key is left in the build tree."""
    if os.path.isdir(home):
        subprocess.run([config.gpgconf, "--homedir", home, "--kill", "all"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    shutil.rmtree(home, ignore_errors=True)


def packet(data):
    """(tag, body, rest) of the first OpenPGP packet of DATA, in either header format."""
    first = data[0]
    if first & 0x40:
        tag, size = first & 0x3F, data[1]
        if size < 192:
            start = 2
        elif size < 224:
            size, start = ((size - 192) << 8) + data[2] + 192, 3
        else:
            size, start = int.from_bytes(data[2:6], "big"), 6
    else:
        tag, kind = (first >> 2) & 0x0F, first & 0x03
        width = (1, 2, 4)[kind]
        size, start = int.from_bytes(data[1:1 + width], "big"), 1 + width
    return tag, data[start:start + size], data[start + size:]


def mpi(body, at):
    """(value, next offset) of the multiprecision integer at AT."""
    bits = int.from_bytes(body[at:at + 2], "big")
    end = at + 2 + (bits + 7) // 8
    return body[at + 2:end], end


def secret_of(config, home, fingerprint):
    """The secret value of the throwaway Ed25519 key, as the exported secret-key packet holds it unprotected."""
    exported = gpg(config, home, "--export-secret-keys", fingerprint)
    assert exported.returncode == 0 and exported.stdout, "gpg exports no secret key"
    tag, body, _ = packet(exported.stdout)
    assert tag == 5 and body[0] == 4 and body[5] == 22, f"not a v4 EdDSA secret-key packet (tag {tag})"
    oid_end = 7 + body[6]
    _, at = mpi(body, oid_end)           # the public point
    assert body[at] == 0, "the throwaway key's secret is protected"
    secret, _ = mpi(body, at + 1)
    assert len(secret) >= 30, f"a secret of {len(secret)} bytes"
    return secret


def files_holding(roots, needles):
    """Every file under ROOTS (folders or files) whose bytes hold one of NEEDLES."""
    found = []
    for root in roots:
        paths = [root] if os.path.isfile(root) else \
            [os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names]
        for path in paths:
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if any(needle in data for needle in needles):
                found.append(path)
    return found


def verify(config, home, folder):
    """(gpg's exit status, its status lines) for gpg --verify SHA256SUMS.asc SHA256SUMS in FOLDER."""
    result = gpg(config, home, "--status-fd", "1", "--verify", os.path.join(folder, SIGNATURE),
                 os.path.join(folder, SUMS))
    return result.returncode, result.stdout.decode(errors="replace").splitlines()


# Each row: a byte of SHA256SUMS to change, found in its text.
CHANGED_BYTES = [
    ("a digit of the first checksum", lambda text: 0),
    ("a letter of the last file name", lambda text: text.rfind("\n", 0, len(text) - 1) + 70),
    ("the last line break", lambda text: len(text) - 1),
]


def check_signed(config, home, fingerprint, folder, downloads, scratch):
    """SHA256SUMS in FOLDER names exactly DOWNLOADS with their checksums, sha256sum -c passes, gpg accepts
    SHA256SUMS.asc as the key's signature, and refuses it when one byte of SHA256SUMS is changed."""
    with open(os.path.join(folder, SUMS), "rb") as f:
        sums = f.read()
    expected = b""
    for path in downloads:
        with open(path, "rb") as f:
            expected += f"{hashlib.sha256(f.read()).hexdigest()}  {os.path.basename(path)}\n".encode()
    assert sums == expected, f"{folder}/{SUMS} is {sums!r}, not {expected!r}"
    checked = subprocess.run(["sha256sum", "-c", SUMS], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=120)
    assert checked.returncode == 0, f"sha256sum -c in {folder}: {checked.stdout}{checked.stderr}"

    status, lines = verify(config, home, folder)
    print(f"gpg --verify: status {status}\n" + "\n".join(lines))
    valid = [line.split() for line in lines if line.startswith("[GNUPG:] VALIDSIG ")]
    assert status == 0 and valid and valid[0][-1] == fingerprint, \
        f"gpg --verify does not accept {SIGNATURE} as a signature of the key {fingerprint}"

    failures = []
    text = sums.decode("ascii")
    for what, where in CHANGED_BYTES:
        changed = os.path.join(scratch, what.replace(" ", "_"))
        shutil.rmtree(changed, ignore_errors=True)
        os.makedirs(changed)
        shutil.copyfile(os.path.join(folder, SIGNATURE), os.path.join(changed, SIGNATURE))
        data = bytearray(sums)
        data[where(text)] ^= 0x01
        with open(os.path.join(changed, SUMS), "wb") as f:
            f.write(data)
        status, lines = verify(config, home, changed)
        print(f"{what} changed (byte {where(text)}): gpg --verify status {status}, "
              f"{[line for line in lines if 'SIG' in line]}")
        if status == 0 or not any(line.startswith("[GNUPG:] BADSIG ") for line in lines):
            failures.append(what)
    assert not failures, f"gpg --verify still accepts {SIGNATURE} after a change of {', '.join(failures)}"


def check_unsigned(folder, log_text):
    assert not os.path.exists(os.path.join(folder, SIGNATURE)), f"an unsigned build left {SIGNATURE} in {folder}"
    assert "is NOT SIGNED" in log_text, "building without RELEASE_OPENPGP_KEY does not say the checksums are unsigned"


def check_no_secret(config, home, fingerprint, places):
    """The key's secret, and any armoured secret key, is in no file of PLACES."""
    secret = secret_of(config, home, fingerprint)
    # As bytes (an OpenPGP packet), and as the hex digits gpg-agent's key files write it in.
    leaks = files_holding(places, [secret, secret.hex().upper().encode(), secret.hex().encode(), ARMOURED_SECRET])
    assert not leaks, f"the signing key's secret is in {leaks}"
    print(f"the signing key's secret is in no file of {', '.join(places)}")


def check_guide_verifies(guide, guide_name, folder, home, one_command):
    """The guide's own gpg --verify and sha256sum -c commands pass on the signed downloads in FOLDER, with the
    throwaway key of HOME as the supplier's; ONE_COMMAND(guide, start) finds each."""
    for start in ("gpg --verify ", "sha256sum -c --ignore-missing "):
        command = one_command(guide, start)
        result = subprocess.run(["sh", "-c", command], cwd=folder, env=dict(os.environ, GNUPGHOME=home),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        print(f"the guide's {command}: status {result.returncode}\n{result.stdout}{result.stderr}")
        assert result.returncode == 0, f"the guide's {command} fails on the signed downloads"
    assert "Good signature from" in guide, f"{guide_name} does not say what gpg answers"
