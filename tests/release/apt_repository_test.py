#!/usr/bin/env python3
"""Tests of the APT repository the release makes for a fleet of update
stations, on the two scratch builds of linux_release_test.py's fixture: the
apt_repository target in tree "a" (unsigned) and in tree "b" (signed with
the throwaway key); and apt installing, upgrading, removing and purging the
package from a repository, as the guide says, in a throwaway root.

There apt has Dir settings of its own and a file: source, and dpkg a
database of its own, running the package's maintainer scripts for that root
(DPKG_ROOT) instead of the host's: neither the host's dpkg database nor its
/etc is touched, which the cases check.

Usage: apt_repository_test.py CONFIG_JSON CASE [OTHER_CONFIG_JSON...]

The three_architectures case takes the other Linux trees' configs after its
name, once their release tests have built their packages.
"""
import email.utils
import glob
import gzip
import os
import shutil
import stat
import subprocess
import sys
import tempfile

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "release"), os.path.join(SOURCE_DIR, "tests", "wine")]
import openpgp
import program_texts
from linux_package_test import STATION_OPTIONS, STATION_SETTINGS, STATION_UNIT, data_members, deb_of, dpkg_deb
from linux_release_test import GUIDE, STATION_GROUP, TREES, Work, one_command, read
from release_builds import build_release, environment_and_epoch
from reproducible import source_date_epoch
from wine_env import Config, run_named_case

MAKE_REPO = os.path.join(SOURCE_DIR, "release", "make_apt_repo.py")
MAKE_DEB = os.path.join(SOURCE_DIR, "release", "make_deb.py")
ORIGIN = "ZRM362/374/386/398 updater"
# The architectures of the three Linux presets' packages.
ARCHITECTURES = ["amd64", "arm64", "armhf"]
# What a throwaway root must leave of the host as it was: (path, a line of it, or None: whether it is there).
# Not the files' bytes: the host may change them meanwhile for reasons of its own.
HOST_STATE = [("/etc/passwd", STATION_GROUP), ("/etc/group", STATION_GROUP), ("/etc/shadow", STATION_GROUP),
              ("/var/lib/dpkg/status", "Package: zrm-updater"),
              ("/var/lib/systemd/deb-systemd-helper-enabled/" + STATION_UNIT + ".dsh-also", None),
              ("/etc/systemd/system/multi-user.target.wants/" + STATION_UNIT, None),
              ("/etc/apt/keyrings/zrm-updater.asc", None), ("/etc/apt/sources.list.d/zrm-updater.list", None),
              ("/usr/bin/zrm-updater", None), ("/usr/lib/systemd/system/" + STATION_UNIT, None),
              ("/var/log/" + STATION_GROUP, None), ("/" + STATION_SETTINGS, None)]


def repository_of(work, tree):
    return os.path.join(work.tree(tree), "release", "apt")


def suite_dir(repository, config):
    return os.path.join(repository, "dists", config.apt_suite)


def builder(path):
    """The uid that built the tree at PATH, to build in it again: None when it is this user."""
    uid = os.stat(path).st_uid
    return None if uid == os.geteuid() else uid


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def gpg_status(config, home, *args):
    result = openpgp.gpg(config, home, "--status-fd", "2", *args)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


# ---- the repository as the build makes it

def apt_build(work):
    """The fixture of the other cases: the apt_repository target in both trees, each tree's settings as its
    release was built with (tree b: another zone, umask and builder, SOURCE_DATE_EPOCH given, the key)."""
    env, epoch = environment_and_epoch(work.config.source_dir)
    settings = {"a": (dict(env, TZ="UTC"), None),
                "b": (dict(env, TZ="Pacific/Kiritimati", SOURCE_DATE_EPOCH=str(epoch), GNUPGHOME=work.gnupg,
                           HOME=work.tree("b")), 0o077)}
    for tree in TREES:
        log = work.log("apt-" + tree)
        if os.path.exists(log):
            os.remove(log)
        build_release(work.tree(tree), log, settings[tree][0], settings[tree][1], target="apt_repository",
                      user=builder(work.tree(tree)))
    failures = []
    a, b = (repository_of(work, tree) for tree in TREES)
    suite_a, suite_b = suite_dir(a, work.config), suite_dir(b, work.config)

    # The same repository from both, but for tree b's signature; everyone may read it where it is served.
    unsigned = [name for name in files_under(b) if name != os.path.relpath(os.path.join(suite_b, "InRelease"), b)]
    if files_under(a) != unsigned:
        failures.append(f"tree a's repository holds {files_under(a)}, tree b's {files_under(b)}")
    failures += [f"{name} differs between the trees" for name in unsigned
                 if os.path.isfile(os.path.join(a, name)) and read(os.path.join(a, name)) != read(os.path.join(b, name))]
    for folder, dirs, names in os.walk(b):
        for path, mode in [(folder, 0o755)] + [(os.path.join(folder, n), 0o644) for n in names]:
            if stat.S_IMODE(os.stat(path).st_mode) != mode:
                failures.append(f"{path} has mode {stat.S_IMODE(os.stat(path).st_mode):o}, not {mode:o}")
    release = read(os.path.join(suite_b, "Release")).decode()
    fields = dict(line.split(": ", 1) for line in release.splitlines() if ": " in line and not line.startswith(" "))
    dated = email.utils.parsedate_to_datetime(fields.get("Date", "")).timestamp() if "Date" in fields else None
    if dated != epoch:
        failures.append(f"Release is dated {fields.get('Date')}, not at the last commit ({epoch})")
    package = deb_of(work, "a")
    pooled = [name for name in unsigned if name.endswith(".deb")]
    if [read(os.path.join(b, name)) for name in pooled] != [read(package)]:
        failures.append(f"the pool holds {pooled}, not the tree's {os.path.basename(package)}")

    # Tree a says it is unsigned; tree b's InRelease is Release, signed with the key.
    if os.path.exists(os.path.join(suite_a, "InRelease")) or "NOT SIGNED" not in work.read_log("apt-a"):
        failures.append("the unsigned build has an InRelease or does not say the repository is not signed")
    for what in ("repository address", "maintainer"):
        if f"release: {a} names the PLACEHOLDER {what} " not in work.read_log("apt-a"):
            failures.append(f"the build does not say the repository's packages name the placeholder {what}")
    status, text, said = gpg_status(work.config, work.gnupg, "--decrypt", os.path.join(suite_b, "InRelease"))
    valid = [line.split() for line in said.splitlines() if line.startswith("[GNUPG:] VALIDSIG ")]
    fingerprint = signing_key(work)
    if status != 0 or not valid or valid[0][-1] != fingerprint:
        failures.append(f"gpg does not take InRelease as signed by {fingerprint}: {said}")
    if text != release.encode():
        failures.append("the text InRelease signs is not Release")
    assert not failures, "; ".join(failures)
    print(f"{b}: {', '.join(unsigned)} the same as tree a's, dated {fields['Date']}; InRelease signed by "
          f"{fingerprint}; tree a's unsigned, and says so")


def signing_key(work):
    listed = openpgp.gpg(work.config, work.gnupg, "--with-colons", "--list-secret-keys").stdout.decode()
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


# ---- a repository of this test's own, and a throwaway root for apt

class Supplier:
    """A throwaway key in a keyring of the case's own, and the repositories it signs."""

    def __init__(self, work, scratch, name):
        self.config = work.config
        # Not in the build tree: gpg-agent's socket path there can pass the 108 bytes a socket's name may have.
        self.home = os.path.join(tempfile.mkdtemp(prefix="zrm-apt-test-"), "gnupg")
        self.fingerprint = openpgp.make_key(work.config, self.home)
        self.keyfile = os.path.join(scratch, name + ".asc")
        exported = openpgp.gpg(work.config, self.home, "--armor", "--export", self.fingerprint)
        assert exported.returncode == 0 and exported.stdout, "gpg exports no public key"
        with open(self.keyfile, "wb") as f:
            f.write(exported.stdout)

    def make(self, deb_dirs, output, version, base=None):
        """make_apt_repo.py's run for the packages in DEB_DIRS of VERSION at OUTPUT, built on BASE: the result."""
        return subprocess.run(
            [sys.executable, "-B", MAKE_REPO, *[arg for d in deb_dirs for arg in ("--deb-dir", d)],
             "--package", self.config.deb_package, "--version", version, "--suite", self.config.apt_suite,
             "--origin", ORIGIN, "--dpkg-deb", "dpkg-deb", "--source-dir", self.config.source_dir,
             "--output", output, "--gpg", self.config.gpg, "--key", self.fingerprint,
             *(["--base", base] if base else [])],
            env=dict(os.environ, GNUPGHOME=self.home), stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=300)

    def repository(self, deb_dirs, output, version, base=None):
        result = self.make(deb_dirs, output, version, base)
        assert result.returncode == 0, f"make_apt_repo.py failed:\n{result.stdout}{result.stderr}"
        return output

    def remove(self):
        openpgp.remove_keyring(self.config, self.home)
        os.rmdir(os.path.dirname(self.home))


def package_of_version(work, scratch, version):
    """The package of tree a's program, rule and guide as VERSION: a later release of the same files."""
    tree = work.tree("a")
    output = os.path.join(scratch, "debs-" + version,
                          f"{work.config.deb_package}_{version}_{work.config.deb_architecture}.deb")
    os.makedirs(os.path.dirname(output))
    result = subprocess.run(
        [sys.executable, "-B", MAKE_DEB, "--program", os.path.join(work.staging("a"), "ZRM362_374_386_398_Updater"),
         "--rule", os.path.join(SOURCE_DIR, "release", "70-zrm-updater.rules"),
         "--guide", os.path.join(tree, "release", "README.txt"), "--deb-dir", os.path.join(SOURCE_DIR, "release", "deb"),
         "--package", work.config.deb_package, "--command", work.config.deb_command, "--version", version,
         "--architecture", work.config.deb_architecture, "--maintainer", "Test <test@example.com>",
         "--copyright-holder", "test", "--dpkg-deb", "dpkg-deb", "--source-dir", work.config.source_dir,
         "--staging", os.path.join(scratch, "staging-" + version), "--output", output],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, f"make_deb.py failed:\n{result.stdout}{result.stderr}"
    return output


class AptRoot:
    """A root of a station's own for apt and dpkg, which has nothing installed yet but its base users."""

    def __init__(self, config, path, architectures):
        self.config, self.path = config, path
        for folder in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                       "etc/apt/trusted.gpg.d", "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                       "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log/apt"):
            os.makedirs(os.path.join(path, folder))
        for name, text in (("var/lib/dpkg/status", ""), ("var/lib/dpkg/available", ""),
                           ("var/lib/dpkg/arch", "".join(a + "\n" for a in architectures)),
                           ("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"), ("etc/group", "root:x:0:\n")):
            with open(os.path.join(path, name), "w") as f:
                f.write(text)
        listed = "".join(f' "{a}";' for a in architectures)
        # (Assume-Yes and allow-downgrades answer for the owner at the station's keyboard, who is asked before a
        # downgrade; the sandbox user reads the build tree.)
        with open(self.apt_config(), "w") as f:
            f.write(f'''Dir "{path}/";
Dir::State::status "{path}/var/lib/dpkg/status";
DPkg::Options {{ "--root={path}"; "--force-script-chrootless"; "--log={path}/var/log/dpkg.log"; }};
APT::Architecture "{architectures[0]}";
APT::Architectures {{{listed} }};
APT::Get::Assume-Yes "true";
APT::Get::allow-downgrades "true";
APT::Sandbox::User "root";
Acquire::Languages "none";
''')

    def apt_config(self):
        return os.path.join(self.path, "apt.conf")

    def run(self, command, cwd=None):
        """COMMAND (a shell command, as the guide gives it) run for this root: (status, output)."""
        result = subprocess.run(["sh", "-c", command], cwd=cwd or self.path, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=300,
                                env=dict(os.environ, APT_CONFIG=self.apt_config(), DEBIAN_FRONTEND="noninteractive",
                                         LANG="C.UTF-8", LC_ALL="C.UTF-8"))
        return result.returncode, result.stdout + result.stderr

    def guide(self, command, repository, keyfile, check=True):
        """A command of the guide run for this root: without sudo, with this root's /etc, the repository's
        file: address for the supplier's and KEYFILE for the key's file."""
        typed = command
        command = command.replace("sudo ", "").replace("/etc/", self.path + "/etc/")
        command = command.replace(self.config.apt_uri, "file:" + repository).replace("KEYFILE", keyfile)
        # Run as root, a path the substitution missed would change this machine.
        assert " /etc" not in command and "=/etc" not in command, f"{GUIDE} writes where this test does not expect: {command}"
        status, output = self.run(command)
        print(f"$ {typed}: status {status}\n{output.rstrip()}")
        assert status == 0 or not check, f"{typed}: status {status}\n{output}"
        return status, output

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def installed(self, package):
        """The version of PACKAGE dpkg's database of this root holds as installed, or None."""
        status, output = self.run(f"dpkg-query --admindir={self.path}/var/lib/dpkg -W -f='${{Status}} ${{Version}}' "
                                  f"{package}")
        words = output.split()
        return words[3] if status == 0 and words[:3] == ["install", "ok", "installed"] else None

    def user(self, name):
        """The passwd line of NAME in this root, split, or None."""
        with open(self.file("/etc/passwd")) as f:
            found = [line.rstrip("\n").split(":") for line in f if line.startswith(name + ":")]
        assert len(found) <= 1, f"{len(found)} users {name} in {self.path}/etc/passwd"
        return found[0] if found else None

    def group(self, name):
        with open(self.file("/etc/group")) as f:
            found = [line.rstrip("\n").split(":") for line in f if line.startswith(name + ":")]
        return found[0] if found else None


def host_state():
    """For each row of HOST_STATE: whether the host has that file, or that line in it."""
    state = []
    for path, line in HOST_STATE:
        if line is None or not os.path.isfile(path):
            state.append(os.path.lexists(path))
        else:
            with open(path, "rb") as f:
                lines = f.read().decode(errors="replace").splitlines()
            state.append(any(l == line or l.startswith(line + ":") for l in lines))
    return state


def host_unchanged(before):
    changed = [path for (path, _), was, now in zip(HOST_STATE, before, host_state()) if was != now]
    assert not changed, f"installing into the throwaway root changed the host's {', '.join(changed)}"


def add_repository(root, guide, repository, keyfile):
    """The guide's steps for a station to take the supplier's repository: its key, its sources line."""
    root.guide(one_command(guide, "sudo install -D "), repository, keyfile)
    root.guide(one_command(guide, "echo 'deb "), repository, keyfile)


def guide_says(guide, *commands):
    for command in commands:
        assert program_texts.quoted_in(guide, command + "\n", "\n"), f"{GUIDE} does not say {command}"


def needs_root():
    if os.geteuid() != 0:
        print("dpkg installs only as root, even into a root of its own")
        sys.exit(77)


# ---- apt and the repository

def check_installed(root, deb, version, scratch, changed=None):
    """Every file of the package in ROOT as the package holds it (or as CHANGED, {path: bytes}, has the owner's
    changes to a conffile kept), root's; the station's user and group made; the unit not enabled; nothing in
    /var/log yet."""
    changed = changed or {}
    failures = []
    if root.installed(os.path.basename(deb).split("_")[0]) != version:
        failures.append(f"dpkg's database in the root does not hold version {version} as installed")
    for path, (info, data) in data_members(deb, scratch).items():
        if not info.isfile():
            continue
        installed = root.file(path)
        if not os.path.isfile(installed) or read(installed) != changed.get(path, data):
            failures.append(f"/{path} is not installed as the package holds it" +
                            (" with the owner's changes" if path in changed else ""))
            continue
        st = os.stat(installed)
        if (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) != (info.mode, 0, 0):
            failures.append(f"/{path} has mode {stat.S_IMODE(st.st_mode):o}, owner {st.st_uid}/{st.st_gid}")
    user, group = root.user(STATION_GROUP), root.group(STATION_GROUP)
    if not user or not group or not 0 < int(user[2]) < 1000 or user[3] != group[2] or \
            user[5:] != ["/nonexistent", "/usr/sbin/nologin"]:
        failures.append(f"the station's user is {user}, its group {group}: not a system user with a group of "
                        "its own, no home and no login")
    enabled = glob.glob(root.file("/etc/systemd/system/*.wants/" + STATION_UNIT))
    if enabled:
        failures.append(f"installing the package enabled the station: {enabled}")
    if os.path.exists(root.file("/var/log/" + STATION_GROUP)):
        failures.append("the package made the station's log folder, which systemd makes for the station")
    assert not failures, "; ".join(failures)
    return user


def apt_installs(work):
    """The guide's commands for a station: the supplier's key and repository added, the package installed, a
    later version upgraded to, the station enabled, then the package removed and purged."""
    needs_root()
    scratch = work.scratch("apt_installs")
    guide, config = work.guide(), work.config
    before = host_state()
    supplier = Supplier(work, scratch, "supplier")
    try:
        repository = supplier.repository([os.path.dirname(deb_of(work, "a"))], os.path.join(scratch, "repo"),
                                         config.version)
        root = AptRoot(config, os.path.join(scratch, "root"), [config.deb_architecture])
        add_repository(root, guide, repository, supplier.keyfile)
        guide_says(guide, "sudo apt update", f"sudo apt install {config.deb_package}", "sudo apt upgrade")
        root.guide("sudo apt update", repository, supplier.keyfile)
        root.guide(f"sudo apt install {config.deb_package}", repository, supplier.keyfile)
        user = check_installed(root, deb_of(work, "a"), config.version, scratch)

        # The owner limits the station to a hub's ports.
        settings = root.file("/" + STATION_SETTINGS)
        owners = read(settings).replace(f'\n{STATION_OPTIONS}=""\n'.encode(),
                                        f'\n{STATION_OPTIONS}="--port 1-1.1 --port 1-1.2"\n'.encode())
        assert owners != read(settings), f"{settings} has no line {STATION_OPTIONS}=\"\""
        with open(settings, "wb") as f:
            f.write(owners)

        # A later version published: the station upgrades to it, and keeps its user and its settings.
        later = config.version + "+1"
        later_deb = package_of_version(work, scratch, later)
        supplier.repository([os.path.dirname(later_deb)], repository, later)
        root.guide("sudo apt update", repository, supplier.keyfile)
        root.guide("sudo apt upgrade", repository, supplier.keyfile)
        again = check_installed(root, later_deb, later, scratch, {STATION_SETTINGS: owners})
        assert again == user, f"the upgrade changed the station's user from {user} to {again}"

        # The owner enables the station (systemd offline in the root, which --now cannot start), and it logs.
        enable = one_command(guide, "sudo systemctl enable --now " + config.deb_package).replace("--now", "--root=" + root.path)
        root.guide(enable, repository, supplier.keyfile)
        links = glob.glob(root.file("/etc/systemd/system/*.wants/" + STATION_UNIT))
        assert links, f"{enable} made no link that starts the station"
        log_dir = root.file("/var/log/" + STATION_GROUP)
        os.makedirs(log_dir)
        with open(os.path.join(log_dir, "updates.log"), "w") as f:
            f.write('{"result":"updated"}\n')
        # And keeps its counts in its state folder, which node exporter reads through the package's link.
        state_dir = root.file("/var/lib/" + STATION_GROUP)
        os.makedirs(state_dir)
        with open(os.path.join(state_dir, "zrm-updater.prom"), "w") as f:
            f.write("zrm_updater_updates_running 0\n")
        metrics_link = root.file("/var/lib/prometheus/node-exporter/zrm-updater.prom")
        assert os.path.isfile(metrics_link), "node exporter's folder has no link to the station's metrics file"

        guide_says(guide, f"sudo apt remove {config.deb_package}")
        root.guide(f"sudo apt remove {config.deb_package}", repository, supplier.keyfile)
        removed = [path for path in (f"/usr/bin/{config.deb_command}", "/usr/lib/systemd/system/" + STATION_UNIT)
                   if os.path.exists(root.file(path))]
        assert not removed, f"apt remove left {removed}"
        assert os.path.isdir(log_dir), "apt remove deleted the station's log, which only purge does"
        assert os.path.isdir(state_dir), "apt remove deleted the station's counts, which only purge does"
        assert not os.path.lexists(metrics_link), "apt remove left the link in node exporter's folder"
        # The station's settings as the owner changed them: kept by an upgrade and by remove, gone with purge.
        assert read(settings) == owners, f"apt remove did not keep {settings} as the owner changed it"
        root.guide(f"sudo apt purge {config.deb_package}", repository, supplier.keyfile)
        left = [path for path in [log_dir, state_dir, settings] + links if os.path.lexists(path)]
        assert not left, f"apt purge left {left}"
        # Debian leaves system users: a file it still owns must not pass to a user made later with its id.
        assert root.user(STATION_GROUP) == user, "apt purge took the station's user away"
        assert root.installed(config.deb_package) is None, "the package is still installed after apt purge"
    finally:
        supplier.remove()
    host_unchanged(before)
    print(f"installed {config.version}, upgraded to {later}, enabled, removed and purged in {root.path}; the "
          f"station's user {':'.join(user)} stays; the host untouched")


def listed_versions(repository, config):
    """The versions Packages of this computer's architecture lists, in its order, each with its pool file."""
    text = read(os.path.join(suite_dir(repository, config), "main", f"binary-{config.deb_architecture}",
                             "Packages")).decode()
    entries = [dict(line.split(": ", 1) for line in block.splitlines() if ": " in line and not line.startswith(" "))
               for block in text.strip().split("\n\n")]
    return [(e.get("Version"), e.get("Filename")) for e in entries]


def files_and_bytes(root):
    return {name: read(os.path.join(root, name)) for name in files_under(root)}


def apt_goes_back(work):
    """A repository built on an earlier one keeps its version beside the new one, in the pool and in Packages,
    and the guide's apt install PACKAGE=VERSION takes a station back to it from the newer; a damaged or missing
    earlier repository is refused, and leaves the one at the output as it was."""
    needs_root()
    scratch = work.scratch("apt_goes_back")
    guide, config = work.guide(), work.config
    before = host_state()
    supplier = Supplier(work, scratch, "supplier")
    try:
        earlier = supplier.repository([os.path.dirname(deb_of(work, "a"))], os.path.join(scratch, "earlier"),
                                      config.version)
        published = files_and_bytes(earlier)
        later = config.version + "+1"
        later_deb = package_of_version(work, scratch, later)
        repository = supplier.repository([os.path.dirname(later_deb)], os.path.join(scratch, "repo"), later,
                                         base=earlier)
        assert files_and_bytes(earlier) == published, "building on the earlier repository changed it"
        listed = listed_versions(repository, config)
        assert [v for v, _ in listed] == [config.version, later], f"Packages lists {listed}, not both versions"
        for (version, filename), deb in zip(listed, (deb_of(work, "a"), later_deb)):
            assert read(os.path.join(repository, filename)) == read(deb), f"the pool's {filename} is not {deb}"
        # Built on itself again (the target's own repository at its output), it still holds both.
        supplier.repository([os.path.dirname(later_deb)], repository, later, base=repository)
        again = listed_versions(repository, config)
        assert again == listed, f"built on itself the repository lists {again}, not {listed}"

        root = AptRoot(config, os.path.join(scratch, "root"), [config.deb_architecture])
        add_repository(root, guide, repository, supplier.keyfile)
        root.guide("sudo apt update", repository, supplier.keyfile)
        root.guide(f"sudo apt install {config.deb_package}", repository, supplier.keyfile)
        assert root.installed(config.deb_package) == later, f"apt installed {root.installed(config.deb_package)}"
        status, shown = root.guide(one_command(guide, "apt list -a "), repository, supplier.keyfile)
        assert config.version in shown and later in shown, f"apt list -a shows\n{shown}"
        back = one_command(guide, f"sudo apt install {config.deb_package}=")
        root.guide(back.replace("VERSION", config.version), repository, supplier.keyfile)
        check_installed(root, deb_of(work, "a"), config.version, scratch)
        print(f"went back from {later} to {config.version} with {back}")

        # Each row: an earlier repository that must not be built on, and the output then left as it was.
        damaged = os.path.join(scratch, "damaged")
        shutil.copytree(earlier, damaged)
        change_byte(os.path.join(damaged, listed[0][1]))
        failures = []
        for what, base, said in (("a package of the earlier repository changed", damaged, "is not the package"),
                                 ("no earlier repository there", os.path.join(scratch, "nothing"),
                                  "no earlier repository")):
            kept = files_and_bytes(repository)
            result = supplier.make([os.path.dirname(later_deb)], repository, later, base)
            print(f"built on {what}: status {result.returncode}, {result.stderr.strip()}")
            if result.returncode == 0 or said not in result.stderr or files_and_bytes(repository) != kept:
                failures.append(what)
        assert not failures, f"built on {', '.join(failures)}"
    finally:
        supplier.remove()
    host_unchanged(before)


def change_byte(path, at=None):
    data = bytearray(read(path))
    data[len(data) // 2 if at is None else at] ^= 0x01
    with open(path, "wb") as f:
        f.write(data)


def changed_packages(repository, suite, others):
    """An entry of Packages changed, and its Packages.gz made again to match: only Release's sums tell."""
    for path in glob.glob(os.path.join(suite, "main", "binary-*", "Packages")):
        text = read(path).replace(b"\nSection: utils\n", b"\nSection: admin\n")
        with open(path, "wb") as f:
            f.write(text)
        with open(path + ".gz", "wb") as f:
            f.write(gzip.compress(text, mtime=0))


def changed_deb(repository, suite, others):
    for path in glob.glob(os.path.join(repository, "pool", "**", "*.deb"), recursive=True):
        change_byte(path)


def unsigned_inrelease(repository, suite, others):
    shutil.copyfile(os.path.join(suite, "Release"), os.path.join(suite, "InRelease"))


def other_key(repository, suite, others):
    path = os.path.join(suite, "InRelease")
    os.remove(path)
    signed = openpgp.gpg(others.config, others.home, "--local-user", others.fingerprint, "--clearsign", "--output",
                         path, os.path.join(suite, "Release"))
    assert signed.returncode == 0, signed.stderr.decode(errors="replace")


def changed_inrelease(repository, suite, others):
    path = os.path.join(suite, "InRelease")
    text = read(path)
    with open(path, "wb") as f:
        f.write(text.replace(b"\nSuite: ", b"\nSuite: x", 1))


def unsigned_build(repository, suite, others):
    """(The build's repository of tree a, made without a key, in place of this one.)"""


# Each row: a repository as a station finds it, the apt step that must refuse it ("update": the lists; "install":
# the package; None: neither), and what apt says then.
REFUSALS = [
    ("the repository as made", None, None, None),
    ("an entry of Packages changed, Packages.gz made again to match", changed_packages, "update",
     "Hash Sum mismatch"),
    ("a byte of the package changed", changed_deb, "install", "Hash Sum mismatch"),
    ("Release as InRelease, without a signature", unsigned_inrelease, "update", "is not signed"),
    ("InRelease signed with another key", other_key, "update", "NO_PUBKEY"),
    ("InRelease's text changed after it was signed", changed_inrelease, "update", "BADSIG"),
    ("the build's repository made without a key", unsigned_build, "update", "is not signed"),
]


def apt_refuses(work):
    """apt takes from the repository only what the supplier's key signed: each change below is refused, and
    nothing is installed."""
    needs_root()
    scratch = work.scratch("apt_refuses")
    guide, config = work.guide(), work.config
    before = host_state()
    supplier, others = Supplier(work, scratch, "supplier"), Supplier(work, scratch, "other")
    failures = []
    try:
        made = supplier.repository([os.path.dirname(deb_of(work, "a"))], os.path.join(scratch, "made"),
                                   config.version)
        for what, change, step, said in REFUSALS:
            name = change.__name__ if change else "as_made"
            repository = os.path.join(scratch, name, "repo")
            shutil.copytree(repository_of(work, "a") if change is unsigned_build else made, repository)
            if change:
                change(repository, suite_dir(repository, config), others)
            root = AptRoot(config, os.path.join(scratch, name, "root"), [config.deb_architecture])
            add_repository(root, guide, repository, supplier.keyfile)
            update = root.guide("sudo apt update", repository, supplier.keyfile, check=False)
            install = root.guide(f"sudo apt install {config.deb_package}", repository, supplier.keyfile,
                                 check=False)
            refused = {"update": update, "install": install}.get(step)
            installed = root.installed(config.deb_package)
            print(f"{what}: update status {update[0]}, install status {install[0]}, installed {installed}")
            if step is None:
                if update[0] != 0 or install[0] != 0 or installed != config.version:
                    failures.append(f"{what}: not installed")
            elif refused[0] == 0 or said not in refused[1] or installed is not None or \
                    (step == "install" and update[0] != 0):
                failures.append(f"{what}: apt's {step} does not refuse it with {said!r}")
    finally:
        supplier.remove()
        others.remove()
    host_unchanged(before)
    assert not failures, "; ".join(failures)


def three_architectures(work):
    """The repository of the three Linux trees' packages: each architecture's entry, its package fetched by apt
    as the tree made it, and the package of this computer's architecture installed."""
    needs_root()
    others = [Work(Config(path)) for path in sys.argv[3:]]
    trees = {w.config.deb_architecture: w for w in [work] + others}
    assert sorted(trees) == ARCHITECTURES, \
        f"the trees given make packages for {sorted(trees)}, not {ARCHITECTURES}: give the configs of the " \
        "linux-arm64 and linux-armhf trees after the linux tree's"
    for architecture, tree in trees.items():
        assert os.path.isfile(deb_of(tree, "a")), f"no {deb_of(tree, 'a')}: run the release tests of that tree first"
    scratch = work.scratch("three_architectures")
    config = work.config
    before = host_state()
    supplier = Supplier(work, scratch, "supplier")
    try:
        repository = supplier.repository([os.path.dirname(deb_of(trees[a], "a")) for a in ARCHITECTURES],
                                         os.path.join(scratch, "repo"), config.version)
        suite = suite_dir(repository, config)
        release = read(os.path.join(suite, "Release")).decode()
        assert f"\nArchitectures: {' '.join(ARCHITECTURES)}\n" in release, f"Release names\n{release}"
        for architecture in ARCHITECTURES:
            entry = read(os.path.join(suite, "main", f"binary-{architecture}", "Packages")).decode()
            assert f"\nArchitecture: {architecture}\n" in entry and entry.count("Package: ") == 1, \
                f"binary-{architecture}/Packages is\n{entry}"

        native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                timeout=60).stdout.strip()
        order = [native] + [a for a in ARCHITECTURES if a != native]
        root = AptRoot(config, os.path.join(scratch, "root"), order)
        add_repository(root, work.guide(), repository, supplier.keyfile)
        root.guide("sudo apt update", repository, supplier.keyfile)
        fetched = os.path.join(scratch, "fetched")
        os.makedirs(fetched)
        for architecture in ARCHITECTURES:
            status, output = root.run(f"apt-get download {config.deb_package}:{architecture}", cwd=fetched)
            assert status == 0, f"apt-get download {config.deb_package}:{architecture}: {output}"
            name = os.path.basename(deb_of(trees[architecture], "a"))
            assert read(os.path.join(fetched, name)) == read(deb_of(trees[architecture], "a")), \
                f"apt fetched another {name} than the {architecture} tree made"
        root.guide(f"sudo apt install {config.deb_package}", repository, supplier.keyfile)
        status, output = root.run(f"dpkg-query --admindir={root.path}/var/lib/dpkg -W -f='${{Architecture}}' "
                                  f"{config.deb_package}")
        assert output == native, f"apt installed the package of {output}, not this computer's {native}"
    finally:
        supplier.remove()
    host_unchanged(before)
    print(f"{repository}: {', '.join(ARCHITECTURES)}, each fetched by apt as its tree made it; {native} installed")


CASES = {"apt_build": apt_build, "apt_installs": apt_installs, "apt_refuses": apt_refuses, "apt_goes_back": apt_goes_back,
         "three_architectures": three_architectures}


def main():
    run_named_case(CASES, lambda config, name, case: case(Work(config)))


if __name__ == "__main__":
    main()
