import os
import time

from peekuser_matrix import asking, debian, errors, interface, records
from peekuser_matrix.kinds import layer

from . import fakes
from .fakes import NO_PTRACE
from .test_initramfs import read_newc

VERSIONS = {"qemu-x86_64": b"qemu-x86_64 version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)\n",
            "proot": b"\n _____ _____              ___\n|  __ \\  __ \\_____  _____|   |_\n"
                     b"proot 5.1.0\n",
            "valgrind": b"valgrind-3.19.0\n"}
answering = fakes.answering(VERSIONS)


def initrd(command):
    return command[command.index("-initrd") + 1]


def flavour_of(command):
    """The flavour that the guest COMMAND boots holds, by its initramfs's
    name."""
    return initrd(command).removesuffix(".cpio").rsplit("-", 1)[1]


class HostLayers(fakes.KindTest):
    kind = layer.KIND

    def test_the_default_layers_named_by_their_versions(self):
        fake = self.fake(answering)
        platforms = self.platforms()
        self.assertEqual([(p.name, p.kind, p.problem) for p in platforms], [
            ("qemu-user 7.2.22", "layer", ""), ("proot 5.1.0", "layer", ""),
            ("proot 5.1.0 PROOT_NO_SECCOMP=1", "layer", ""),
            ("valgrind 3.19.0 --tool=none", "layer", "")])
        # Each version is read once, for every row that asks it.
        self.assertEqual(fake.commands, [["qemu-x86_64", "--version"], ["proot", "--version"],
                                         ["valgrind", "--tool=none", "--version"]])
        del fake.calls[:]
        environments = []
        for platform in platforms:
            start = len(fake.calls)
            self.assertEqual(platform.run(), fakes.REFUSED)
            environments.append({c.env and c.env.get("PROOT_NO_SECCOMP")
                                 for c in fake.calls[start:]})
        # Only its row runs proot without the seccomp acceleration.
        self.assertEqual(environments, [{None}, {None}, {"1"}, {None}])
        init, i386, native = (os.path.join(self.guests, name) for name in (
            "matrix-init-x86_64", "matrix-probe-i386", "matrix-probe-x86_64"))
        probes = [c for c in fake.commands if c[-1] in (i386, native)]
        user = fakes.USER
        self.assertEqual(probes, [
            [init, f"i386:sibling:{user}", "qemu-i386", i386],
            [init, f"native:sibling:{user}", "qemu-x86_64", native],
            [init, f"i386:sibling:{user}", "proot", i386],
            [init, f"native:sibling:{user}", "proot", native],
            [init, f"i386:sibling:{user}", "proot", i386],
            [init, f"native:sibling:{user}", "proot", native],
            [init, f"i386:sibling:{user}", "valgrind", "-q", "--tool=none", i386],
            [init, f"native:sibling:{user}", "valgrind", "-q", "--tool=none", native]])
        # Each control runs under the layer as its probe does.
        controls = [c for c in fake.commands if c not in probes]
        self.assertEqual([c[:-1] for c in controls],
                         [[c[0], c[1].replace("sibling", "control"), *c[2:-1]] for c in probes])
        self.assertEqual([os.path.basename(c[-1]) for c in controls],
                         ["matrix-control-i386", "matrix-control-x86_64"] * 4)

    def test_a_missing_layer_names_its_package_and_runs_nothing(self):
        packages = {  # a program: the row that lacks it, and its package
            "qemu-i386": ("qemu-user", "qemu-user"), "qemu-x86_64": ("qemu-user", "qemu-user"),
            "proot": ("proot", "proot"), "valgrind": ("valgrind --tool=none", "valgrind")}
        for program, (row, package) in packages.items():
            with self.subTest(program):
                fake = self.fake(answering, present=set(packages) - {program})
                found = [(p.name, p.problem) for p in map(self.prepared, self.platforms())
                         if p.problem]
                self.assertEqual(found[:1], [(row, f"{program} missing: install Debian's "
                                                   f"{package}")])
                self.assertNotIn(program, [c[0] for c in fake.commands])

    def test_layers_of_ones_own_and_none_of_the_defaults(self):
        fake = self.fake(lambda command: (0, fakes.result(command[1], stderr=NO_PTRACE), b""))
        platforms = self.platforms(no_layers=True, under=["env  LC_ALL='C  C'", "qemu-x86_64"])
        self.assertEqual([p.name for p in platforms], ["env  LC_ALL='C  C'", "qemu-x86_64"])
        platforms[0].run()
        self.assertEqual([c[2:4] for c in fake.commands], [["env", "LC_ALL=C  C"]] * 4)

    def test_bad_layers_are_refused(self):
        for given, reason in (("", "--under needs a command"),
                              ("'open", "--under \"'open\": No closing quotation")):
            with self.subTest(given), self.assertRaisesRegex(errors.BadInput, f"^{reason}$"):
                self.context(layer.KIND, under=[given])

    def test_a_layer_that_cannot_start_is_no_answer_not_n_a(self):
        self.fake(lambda command: (0, fakes.noexec(command[1], "No such file or directory"),
                                   b""))
        platform = self.platforms(no_layers=True, under=["/nonexistent/layer"])[0]
        self.assertEqual(platform.run()[fakes.cell("i386")], interface.Answer(
            problem="cannot start /nonexistent/layer: No such file or directory"))


class GuestLayers(fakes.KindTest):
    kind = layer.KIND
    """QEMU's user mode in Debian 12's arm64 guest, and box64 in Debian
    unstable's."""

    def test_asked_with_arm64_alone(self):
        self.fake(answering)
        for arches, wanted in (((), 0), (("i386", "x86_64"), 0), (("arm64",), 5)):
            with self.subTest(arches):
                platforms = self.platforms(arches=arches)
                self.assertEqual(len([p for p in platforms if p.arch == "arm64"]), wanted)

    def qemu_user_cached(self):
        """Puts into the cache Debian 12's arm64 kernel and qemu-user-static
        for arm64; returns the kernel's folder."""
        image = self.cached(debian.Entry("bookworm", "linux-image-arm64", "arm64"),
                            {"Package": "linux-image-6.1.0-50-arm64", "Version": "6.1.176-1"},
                            {"vmlinuz": b"arm64 Image"})
        self.cached(debian.Entry("bookworm", "qemu-user-static", "arm64"),
                    {"Package": "qemu-user-static", "Version": "1:7.2+dfsg-7+deb12u18"},
                    {"qemu-i386": b"qemu-i386 arm64", "qemu-x86_64": b"qemu-x86_64 arm64"})
        return image

    def test_the_emulators_are_the_guest_s_layers(self):
        image = self.qemu_user_cached()
        fake = self.fake(lambda command: (0, fakes.console(*(
            fakes.result(cell, child="-", stderr=NO_PTRACE)
            for cell in interface.cells(interface.GUEST_USERS, (flavour_of(command),)))), b""))
        ctx = self.context(layer.KIND, arches=("arm64",), no_layers=True)
        platform = self.prepared(layer.KIND.platforms(ctx)[0])
        self.assertEqual((platform.name, platform.kind, platform.kernel, platform.arch,
                          platform.note),
                         ("qemu-user 7.2 on linux 6.1.0-50-arm64 (Debian 12)", "layer",
                          "6.1.0-50-arm64", "arm64", "cached, kernel image"))
        self.assertEqual(platform.users, interface.GUEST_USERS)
        # Each flavour's cells come from its own guest.
        self.assertEqual(platform.run(), {
            cell: interface.Answer(status="exit:1", child="-", stderr=NO_PTRACE)
            for cell in interface.cells(interface.GUEST_USERS)})
        guests = [os.path.join(self.work, f"guest-arm64-qemu-user-bookworm-{flavour}.cpio")
                  for flavour in ("i386", "native")]
        self.assertEqual(sorted(fake.commands, key=initrd), [[
            "qemu-system-aarch64", "-nodefaults", "-no-user-config", "-display", "none",
            "-no-reboot", "-m", "256", "-M", "virt", "-cpu", "max,pauth-impdef=on",
            "-kernel", os.path.join(image, "vmlinuz"), "-initrd", guest,
            "-append", "console=ttyAMA0 quiet panic=-1 cryptomgr.notests", "-serial", "stdio",
            # Four processors, whose init runs four programs at once.
            "-smp", "4", "-accel", "tcg"] for guest in guests])
        common = {"init": b"init arm64", "bin/true": b"true arm64"}
        members = []
        for guest in guests:
            with open(guest, "rb") as f:
                members.append({name: data for name, _, data in read_newc(f.read())[0] if data})
        self.assertEqual(members, [
            {**common, "probes/i386": b"probe i386", "controls/i386": b"control i386",
             "layers/i386": b"qemu-i386 arm64"},
            {**common, "probes/native": b"probe x86_64", "controls/native": b"control x86_64",
             "layers/native": b"qemu-x86_64 arm64"}])
        # Their orders, the run's token among them, come on their consoles.
        self.assertEqual([call.written for call in fake.calls], [records.orders()] * 2)

    def test_a_flavour_s_guest_that_fails_fails_the_row_once_both_have_ended(self):
        self.qemu_user_cached()
        ended = []

        def answer(command):
            if flavour_of(command) == "native":
                raise errors.Trouble("QEMU failed")
            time.sleep(0.05)  # the other guest fails first
            ended.append(flavour_of(command))
            return 0, fakes.console(*(fakes.result(cell) for cell in interface.cells(
                interface.GUEST_USERS, ("i386",)))), b""
        self.fake(answer)
        ctx = self.context(layer.KIND, arches=("arm64",), no_layers=True)
        platform = self.prepared(layer.KIND.platforms(ctx)[0])
        with self.assertRaisesRegex(errors.Trouble, "^QEMU failed$"):
            platform.run()
        self.assertEqual(ended, ["i386"])

    def box64_guest(self, static):
        """The box64 row of Debian unstable, its probes dynamic or STATIC,
        prepared from the cache and run: its platform, the command that
        booted it, and the members of its initramfs by name."""
        image = self.cached(debian.Entry("sid", "linux-image-arm64", "arm64"),
                            {"Package": "linux-image-7.2.13+deb14-arm64", "Version": "7.2.13-1"},
                            {"vmlinuz": b"arm64 Image"})
        self.cached(debian.Entry("sid", "box64", "arm64"),
                    {"Package": "box64", "Version": "0.4.3-3+dfsg-1"}, {"box64": b"box64 arm64"})
        libc = {os.path.basename(path): f"{os.path.basename(path)} arm64".encode()
                for path in layer.ARM64_LIBC}
        self.cached(debian.Entry("sid", "libc6", "arm64"),
                    {"Package": "libc6", "Version": "2.43-7"}, libc)
        fake = self.fake(lambda command: (0, fakes.console(*(
            fakes.result(cell, status="exit:0", child="signal:9", stdout=b"Got word: 0\n",
                         stderr=b"")
            for cell in interface.cells(interface.GUEST_USERS))), b""))
        ctx = self.context(layer.KIND, arches=("arm64",), no_layers=True)
        name = f"box64 (Debian unstable, arm64){', static probes' if static else ''}"
        platform = self.prepared(next(p for p in layer.KIND.platforms(ctx) if p.name == name))
        self.assertEqual(platform.run(), {
            cell: interface.Answer(status="exit:0", child="signal:9", stdout=b"Got word: 0\n")
            for cell in interface.cells(interface.GUEST_USERS)})
        [command] = fake.commands
        with open(command[command.index("-initrd") + 1], "rb") as f:
            members = {name: (mode, data) for name, mode, data in read_newc(f.read())[0]}
        return platform, command, image, members

    def test_box64_runs_the_dynamic_probes_with_the_arm64_c_library(self):
        platform, command, image, members = self.box64_guest(static=False)
        self.assertEqual((platform.name, platform.arch, platform.note, platform.version), (
            "box64 0.4.3 on linux 7.2.13+deb14-arm64 (Debian unstable)", "arm64",
            f"cached, kernel image, {layer.BOX64_NOTE}", "0.4.3"))
        self.assertEqual(command[command.index("-kernel") + 1], os.path.join(image, "vmlinuz"))
        self.assertEqual(command[command.index("-append") + 1],
                         "console=ttyAMA0 quiet panic=-1 cryptomgr.notests BOX64_LOG=0")
        # box64 is in the guest once, which its memory could not hold twice.
        self.assertEqual(members["layers/i386"], (0o100755, b"box64 arm64"))
        self.assertEqual(members["layers/native"], (0o120777, b"i386"))
        self.assertEqual(members["probes/native"][1], b"probe x86_64-dynamic")
        self.assertEqual(members["controls/native"][1], b"control x86_64-dynamic")
        self.assertEqual(members["probes/i386"][1], b"probe i386")
        self.assertEqual(members["lib/ld-linux-aarch64.so.1"][1], b"ld-linux-aarch64.so.1 arm64")
        self.assertEqual(members["lib/aarch64-linux-gnu/libc.so.6"][1], b"libc.so.6 arm64")
        self.assertEqual(members["lib/aarch64-linux-gnu"], (0o40755, b""))
        self.assertEqual(len([m for m in members if m.startswith("lib/")]),
                         len(layer.ARM64_LIBC) + 1)

    def test_box64_with_the_static_probes(self):
        platform, _, _, members = self.box64_guest(static=True)
        self.assertEqual((platform.name, platform.note), (
            "box64 0.4.3 on linux 7.2.13+deb14-arm64 (Debian unstable), static probes",
            "cached, kernel image"))
        self.assertEqual(members["probes/native"][1], b"probe x86_64")
        self.assertEqual(members["controls/native"][1], b"control x86_64")


# Of each suite whose QEMU's user mode is fetched: its qemu-user for amd64,
# and the name of its row.
FETCHED_QEMU = {
    "trixie": ({"Package": "qemu-user", "Version": "1:10.0.13+ds-0+deb13u1"},
               "qemu-user 10.0.13 (Debian 13)"),
    "sid": ({"Package": "qemu-user", "Version": "1:11.1.3+ds-1"},
            "qemu-user 11.1.3 (Debian unstable)")}


class FetchedLayers(fakes.KindTest):
    """QEMU's user mode as Debian 13 and unstable ship it, its static
    emulators fetched from the archive and run on this host."""
    kind = layer.KIND

    def rows(self, suites=tuple(FETCHED_QEMU), **options):
        """The rows of Debian's suites that run on this host."""
        return [p for p in self.platforms(suites=suites, **options)
                if p.suite and p.channel == interface.HOST]

    def cache_qemu(self, suite):
        """Puts SUITE's qemu-user into the cache, with stand-ins of its
        emulators; returns the package's folder."""
        stanza, _ = FETCHED_QEMU[suite]
        return self.cached(debian.Entry(suite, "qemu-user", "amd64"), stanza,
                           {name: f"{name} of {suite}".encode()
                            for name in ("qemu-i386", "qemu-x86_64")})

    def test_a_row_per_suite_asked_and_none_without_the_layers(self):
        self.fake(answering)
        for suites, no_layers, wanted in (
                (("trixie", "sid"), False, ["trixie", "sid"]),
                (("bullseye", "bookworm", "sid"), False, ["sid"]),
                ((), False, []), (("trixie", "sid"), True, [])):
            with self.subTest(suites=suites, no_layers=no_layers):
                rows = self.rows(suites, no_layers=no_layers)
                self.assertEqual([p.suite for p in rows], wanted)

    def test_named_by_the_package_s_upstream_version_once_fetched(self):
        fake = self.fake(answering)
        rows = self.rows()
        del fake.calls[:]
        fields = [(p.name, p.kind, p.tool, p.version, p.options, p.suite, p.channel)
                  for p in rows]
        self.assertEqual(fields, [
            ("qemu-user (Debian 13)", "layer", "qemu-user", "", (), "trixie", "host"),
            ("qemu-user (Debian unstable)", "layer", "qemu-user", "", (), "sid", "host")])
        for suite in FETCHED_QEMU:
            self.cache_qemu(suite)
        for platform in rows:
            self.prepared(platform)
        uname = os.uname()
        self.assertEqual([(p.name, p.tool, p.version, p.options, p.suite, p.channel, p.kernel,
                           p.arch, p.problem) for p in rows], [
            (name, "qemu-user", version, (), suite, "host", uname.release, uname.machine, "")
            for suite, version, name in (("trixie", "10.0.13", FETCHED_QEMU["trixie"][1]),
                                         ("sid", "11.1.3", FETCHED_QEMU["sid"][1]))])
        # Served by the cache alone: no download, and no qemu-user of this host.
        self.assertEqual(fake.commands, [])

    def test_the_probes_run_under_the_fetched_emulators(self):
        for suite in FETCHED_QEMU:
            with self.subTest(suite):
                where = self.cache_qemu(suite)
                fake = self.fake(answering)
                [platform] = [p for p in self.rows() if p.suite == suite]
                self.prepared(platform)
                del fake.calls[:]
                self.assertEqual(platform.run(), fakes.REFUSED)
                user = fakes.USER
                init, i386, native, control_i386, control_native = (
                    os.path.join(self.guests, name) for name in (
                        "matrix-init-x86_64", "matrix-probe-i386", "matrix-probe-x86_64",
                        "matrix-control-i386", "matrix-control-x86_64"))
                qemu_i386, qemu_x86_64 = (os.path.join(where, name)
                                          for name in ("qemu-i386", "qemu-x86_64"))
                self.assertEqual(fake.commands, [
                    [init, f"i386:sibling:{user}", qemu_i386, i386],
                    [init, f"i386:control:{user}", qemu_i386, control_i386],
                    [init, f"native:sibling:{user}", qemu_x86_64, native],
                    [init, f"native:control:{user}", qemu_x86_64, control_native]])
                with open(qemu_x86_64, "rb") as f:
                    self.assertEqual(f.read(), f"qemu-x86_64 of {suite}".encode())

    def test_what_the_cache_cannot_serve_offline_is_the_row_s_problem(self):
        offline = ", and fetching is off (--offline)"
        # What the cache holds of Debian 13's qemu-user: its row's problem.
        for held, problem in (
                ("nothing", "apt knows no qemu-user:amd64 in trixie" + offline),
                ("its stanza", "qemu-user 1:10.0.13+ds-0+deb13u1 is not in the cache"
                 + offline)):
            with self.subTest(held):
                self.cache = os.path.join(self.folder, f"cache-{held.replace(' ', '-')}")
                if held == "its stanza":
                    self.cached(debian.Entry("trixie", "qemu-user", "amd64"),
                                FETCHED_QEMU["trixie"][0], {})
                fake = self.fake(lambda command: (100, b"", b"E: No packages found\n")
                                 if command[0] == "apt-cache" else answering(command))
                [platform] = [p for p in self.rows() if p.suite == "trixie"]
                del fake.calls[:]
                asking.ask_batch(None, [platform])
                self.assertEqual((platform.name, platform.problem, platform.answers),
                                 ("qemu-user (Debian 13)", problem, {}))
                self.assertEqual([c[0] for c in fake.commands if c[0] != "apt-cache"], [])


class Tools(fakes.KindTest):
    kind = layer.KIND

    def test_each_layer_carries_its_tool(self):
        self.fake(answering)
        platforms = self.platforms(arches=("arm64",), under=["'my layer' --flag"])
        self.assertEqual([(p.name, p.tool, p.version, p.options, p.suite, p.channel)
                          for p in platforms], [
            ("qemu-user 7.2.22", "qemu-user", "7.2.22", (), "", "host"),
            ("proot 5.1.0", "proot", "5.1.0", (), "", "host"),
            ("proot 5.1.0 PROOT_NO_SECCOMP=1", "proot", "5.1.0", ("PROOT_NO_SECCOMP=1",), "",
             "host"),
            ("valgrind 3.19.0 --tool=none", "valgrind", "3.19.0", ("--tool=none",), "", "host"),
            ("'my layer' --flag", "my layer", "", ("--flag",), "", "host"),
            ("qemu-user-static (Debian 12, arm64)", "qemu-user", "", (), "bookworm", "guest"),
            ("box64 (Debian 13, arm64)", "box64", "", (), "trixie", "guest"),
            ("box64 (Debian 13, arm64), static probes", "box64", "", ("static probes",),
             "trixie", "guest"),
            ("box64 (Debian unstable, arm64)", "box64", "", (), "sid", "guest"),
            ("box64 (Debian unstable, arm64), static probes", "box64", "", ("static probes",),
             "sid", "guest")])
