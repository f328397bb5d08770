"""What apt's and dpkg's files say: the fields of a deb822 stanza, the
entries of a sources list, the versions in package lists, and what a
package's stanza asks for."""

import glob
import os
import re

from . import processes
from .errors import Unavailable, UnreadableLists


def one_line_entries(text):
    """(URI, suites, keyring or None) of each deb entry in TEXT, a one-line
    sources list."""
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        options = re.search(r"\[([^]]*)\]", line)
        words = re.sub(r"\[[^]]*\]", " ", line).split()
        if len(words) < 3 or words[0] != "deb":
            continue
        keyring = None
        for option in (options.group(1).split() if options else []):
            key, _, value = option.partition("=")
            if key == "signed-by":
                keyring = value
        yield words[1], [words[2]], keyring


def deb822_entries(text):
    """(URI, suites, keyring or None) of each enabled deb entry in TEXT, a
    deb822 sources file; an inline key is left to Debian's keyring."""
    for stanza in re.split(r"\n\s*\n", text):
        fields = parse_stanza(stanza)
        if "deb" not in fields.get("Types", "").split():
            continue
        if fields.get("Enabled", "yes").lower() == "no":
            continue
        keyring = fields.get("Signed-By")
        if keyring and "\n" in keyring:  # an inline key: use Debian's file
            keyring = None
        for uri in fields.get("URIs", "").split():
            yield uri, fields.get("Suites", "").split(), keyring


def first_source(etc, suites):
    """The URI and keyring (or None) of the first deb entry in the apt
    sources of the folder ETC (one-line .list files and deb822 .sources
    files) that names one of SUITES, or None."""
    files = [os.path.join(etc, "sources.list")]
    files += sorted(glob.glob(os.path.join(etc, "sources.list.d", "*")))
    for path in files:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        entries = (deb822_entries(text) if path.endswith(".sources")
                   else one_line_entries(text))
        for uri, named, keyring in entries:
            if set(suites) & set(named):
                return uri, keyring
    return None


def sources_list(uri, keyring, wanted, suites):
    """The lines of an apt sources list of the mirror URI, signed by
    KEYRING: one per suite of SUITES, each named as in its archive, for
    the architectures that WANTED (debian.Entry) asks of it there."""
    lines = []
    for suite in suites:
        archs = sorted({e.arch for e in wanted if e.dist == suite})
        if archs:
            lines.append(f"deb [arch={','.join(archs)} signed-by={keyring} "
                         f"check-valid-until=no] {uri} {suite} main\n")
    return "".join(lines)


def apt_config(state, archs, as_root):
    """The apt.conf of an apt state of the matrix's own, the folder STATE,
    for Debian's architectures ARCHS; AS_ROOT, where the matrix runs as
    root."""
    return "\n".join([
        f'Dir::Etc "{state}/etc";',
        f'Dir::Etc::SourceList "{state}/etc/sources.list";',
        f'Dir::State "{state}";',
        f'Dir::State::Lists "{state}/lists";',
        f'Dir::State::status "{state}/status";',
        f'Dir::Cache "{state}";',
        f'Dir::Cache::archives "{state}/archives";',
        # apt-cache reads the binary packages' cache alone.
        'Dir::Cache::srcpkgcache "";',
        # The host's architecture, to apt: packages of every other
        # architecture are named with theirs.
        'APT::Architecture "amd64";',
        "APT::Architectures { " + " ".join(f'"{x}";' for x in archs) + " };",
        'Acquire::Languages "none";',
        'Acquire::GzipIndexes "true";',
        'Acquire::CompressionTypes::Order { "gz"; };',
        # The lists are kept as zstd at its fastest level, not as apt's
        # lz4: two thirds of the size (42 MB less for the default matrix),
        # for about a second more in the update and in the cache apt
        # builds of them.  gzip and xz cost apt seconds to read.
        'Acquire::IndexTargets::deb::Packages::KeepCompressedAs "zst";',
        "#clear APT::Compressor::zstd::CompressArg;",
        'APT::Compressor::zstd::CompressArg { "-1"; };',
        # Each update is made in a fresh copy of the lists (see
        # debian.Archive): no list may be patched in place.
        'Acquire::PDiffs "false";',
        # The lock is the matrix's own, and each update has a folder of
        # its own (see debian.Archive).
        'Debug::NoLocking "true";',
        # As root apt would download as _apt, which cannot enter a home
        # folder; the cache is root's own then.
        'APT::Sandbox::User "root";' if as_root else "",
    ]) + "\n"


def parse_stanza(text):
    """The fields of one deb822 stanza (comment lines left out)."""
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, _, value = line.partition(":")
            name = name.strip()
            fields[name] = value.strip()
    return fields


def depends(stanza):
    """The package names of a stanza's Depends, first alternatives only."""
    names = []
    for item in stanza.get("Depends", "").split(","):
        first = item.split("|")[0].strip()
        if first:
            names.append(re.split(r"[\s(:]", first, maxsplit=1)[0])
    return names


def image_dependency(stanza):
    """The package that a kernel package leaves its image to, or None when
    the package holds the image itself.  A metapackage depends on the
    kernel's package; in the older layout that package holds the image, in
    the newer one it depends on a linux-binary-* package that does."""
    for name in depends(stanza):
        if re.match(r"linux-(image|binary)-\d", name):
            return name
    return None


def image_holder(show, package):
    """The stanza of the package that holds the image PACKAGE names,
    following the dependencies from SHOW(name), the stanza of a name."""
    stanza = show(package)
    for _ in range(4):
        follow = image_dependency(stanza)
        if follow is None:
            return stanza
        stanza = show(follow)
    raise Unavailable(f"no package holds the image that {package} names")


def libc_needed(stanza):
    """The version of libc6 that a package's Depends asks for, or None."""
    found = re.search(r"(?:^|,)\s*libc6 \(>= ([^)]+)\)",
                      stanza.get("Depends", ""))
    return found.group(1) if found else None


def host_libc():
    """This host's glibc version, such as '2.36', or None."""
    try:
        return os.confstr("CS_GNU_LIBC_VERSION").split()[1]
    except (ValueError, OSError, IndexError, AttributeError):
        return None


def upstream(version):
    """The upstream part of a Debian package's VERSION: no epoch and no
    Debian revision ("1:3.19.0-1" is "3.19.0")."""
    return re.sub(r"^\d+:", "", version).rsplit("-", 1)[0]


def version_key(version):
    return [int(n) for n in re.findall(r"\d+", version.split("-")[0])]


# apt's own reader of the files it writes, lists in every compression it
# keeps them in (zstd, or lz4 by default, which Python cannot read) among
# them.
APT_HELPER = "/usr/lib/apt/apt-helper"


def read_versions(paths):
    """Every package's versions in the Packages lists PATHS, by name, read
    through apt-helper in whatever compression apt keeps them; a list it
    cannot read is UnreadableLists."""
    versions = {}
    for path in paths:
        code, out, err = processes.current.run([APT_HELPER, "cat-file", path])
        if code != 0:
            raise UnreadableLists(f"apt cannot read the package list {path}: "
                                  + last_line(err.decode(errors="replace")))
        name = None
        for found in PACKAGE_OR_VERSION.finditer(out):
            if found.group(1):
                name = found.group(1).decode(errors="replace")
            elif name:
                versions.setdefault(name, set()).add(found.group(2).decode(errors="replace"))
    return versions


# A list's Package and Version lines, found in one pass over its bytes:
# half the time of a pass over its lines of text.
PACKAGE_OR_VERSION = re.compile(rb"^Package: (\S+)|^Version: (\S+)", re.M)


def last_line(text):
    """The last line of TEXT that says anything, or why there is none."""
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else "no reason given"
