"""This host: the probes run on its own kernel, through the cell runner,
which reports what became of each probe and of the child it left behind."""

import os
import re

from .. import errors, interface, processes, records, tools

NUMBER = r"\d+\.\d+(?:\.\d+)?"


class Host(interface.Kind):
    name = "host"
    place = 0

    def platforms(self, ctx):
        return [tools.host_platform(f"linux {os.uname().release} (this host)", self.name,
                                    lambda: records.ask_on_host(ctx, {None: []}))]


def tool_platform(name, kind, run, note="", tool=None):
    """A row NAME of the KIND on this host, which RUN asks, of TOOL: by
    default, NAME's first word."""
    platform = tools.host_platform(name, kind, run, note)
    platform.tool = tool or name.split(" ", 1)[0]
    return platform


def name_by_version(platform, command, pattern=NUMBER, env=None):
    """Names PLATFORM with the version that COMMAND prints (PATTERN), run
    in the environment ENV if given.  A version that cannot be read leaves
    the name as it is and is the row's problem: no row is named by a
    version that was not read."""
    try:
        platform.name = tools.versioned(platform.name, read_version(command, pattern, env))
    except errors.Trouble as e:
        platform.problem = f"cannot read the version of {platform.tool}: {e}"


def read_version(command, pattern, env=None):
    """The first version (PATTERN) that COMMAND prints, or Trouble saying
    why there is none."""
    shown = " ".join(command)
    try:
        code, out, err = processes.current.run(command, timeout=10, env=env)
    except errors.Trouble as e:
        raise errors.Trouble(f"{shown}: {e}") from None
    text = (out + err).decode(errors="replace")
    found = re.search(pattern, text)
    if found:
        return found.group(0)
    said = text.strip().splitlines()
    raise errors.Trouble(f"{shown} printed no version (status {code}"
                         + (f": {said[0]}" if said else "") + ")")


KIND = Host()
