"""This host: the probes run on its own kernel, through the cell runner,
which reports what became of each probe and of the child it left behind."""

import os

from .. import shared


class Host(shared.Kind):
    name = "host"
    place = 0

    def platforms(self, ctx):
        uname = os.uname()
        return [shared.Platform(name=f"linux {uname.release} (this host)", kind=self.name,
                                kernel=uname.release, arch=uname.machine,
                                run=lambda: shared.ask_on_host(ctx, {None: []}))]


KIND = Host()
