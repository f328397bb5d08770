"""The files the matrix keeps of a Debian package: each copied out of its
.deb, with its checksum recorded; the .deb itself is not kept."""

import os
import re
import shutil
import tarfile

from . import cache, processes
from .errors import Unavailable


def unpack(deb, members, folder):
    """Copies into FOLDER, under each name in MEMBERS, the first file in
    DEB whose path matches that name's regular expression."""
    found = set()
    unreadable = False
    # The whole archive is read, so that dpkg-deb ends of its own accord.
    with processes.current.stream(["dpkg-deb", "--fsys-tarfile", deb]) as dpkg:
        try:
            with tarfile.open(fileobj=dpkg.stdout, mode="r|") as tar:
                for entry in tar:
                    keep_members(tar, entry, members, folder, found)
        except tarfile.TarError:
            unreadable = True  # no .deb, or one cut short within its files
    lacking = [members[k] for k in members if k not in found]
    if unreadable:
        raise Unavailable(f"no readable data in {os.path.basename(deb)}")
    if dpkg.returncode != 0 or lacking:
        raise Unavailable(f"no {', '.join(lacking) or 'readable data'} in {os.path.basename(deb)}")


def keep_members(tar, entry, members, folder, found):
    """Copies ENTRY of TAR into FOLDER under each name of MEMBERS not yet
    FOUND whose regular expression its path matches, adding those names
    to FOUND."""
    path = entry.name.removeprefix("./")
    for keep, member in members.items():
        if keep not in found and entry.isfile() and re.fullmatch(member, path):
            out = os.path.join(folder, keep)
            with open(out, "wb") as f:
                shutil.copyfileobj(tar.extractfile(entry), f)
            os.chmod(out, 0o755)
            cache.record_sum(out)
            found.add(keep)
