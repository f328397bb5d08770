"""This host: the probes run on its own kernel, through the cell runner,
which reports what became of each probe and of the child it left behind."""

import os

from .. import interface, records, tools


class Host(interface.Kind):
    name = "host"
    summary = "this host"

    def platforms(self, ctx):
        return [tools.host_platform(f"linux {os.uname().release} (this host)", self.name,
                                    lambda: records.ask_on_host(ctx, {None: []}))]


KIND = Host()
