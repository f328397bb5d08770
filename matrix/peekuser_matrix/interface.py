"""The interface each kind of platform implements: the Kind, the Context
of a run that its platforms share, the platforms it gives and the cells
and answers of each; and what the host says of its users."""

import argparse
import dataclasses
import os
import pwd
import tempfile
import threading
from typing import Callable, NamedTuple, Optional

from . import files, initramfs

# The builds of the probe that a platform is asked with, in order: i386,
# the native one (the platform's own architecture's), and x32, x86_64's
# ABI with 32-bit pointers.  Every platform is asked with the first two;
# an amd64 kernel booted to execute x32 programs, with x32 too.
FLAVOURS = ("i386", "native", "x32")
DEFAULT_FLAVOURS = FLAVOURS[:2]
# What names the initramfs that holds the run's token (see Context.initramfs).
TOKEN_TAG = "token"
# Who asks the peek: the probe's sibling thread, or, as a control, the
# tracer thread itself.
ASKERS = ("sibling", "control")
# Who runs the programs in a guest: root, then nobody (uid and gid 65534).
GUEST_USERS = ("root", "nobody")
# Where a platform's cell runner runs (see channels): this host, a Debian
# suite's root entered through bwrap, a QEMU guest (of the platform's
# arch), or an instance of user-mode Linux.
HOST, ROOT, GUEST, UML = "host", "root", "guest", "uml"
CHANNELS = (HOST, ROOT, GUEST, UML)

# Of a Package: what the .deb says of it.
REQUIRED, RECOMMENDED, OPTIONAL = "required", "recommended", "optional"


@dataclasses.dataclass(frozen=True)
class Package:
    """A Debian package that a kind needs on this host: REQUIRED (the .deb
    depends on it), RECOMMENDED or OPTIONAL (it recommends or suggests
    it).  COMMANDS are what the kind runs of it."""
    name: str
    need: str
    commands: tuple = ()


class Kind:
    """One kind of platform.  A module in the kinds package gives one as
    KIND; the command line, the report's order and the packages' lists
    are made from the kinds found there.

    name       the kind's name, as the records' kind field gives it (the
               table's order of the kinds is kinds.ORDER)
    summary    what its platforms are, as the command's and the package's
               descriptions say
    seconds    about how long one of its platforms takes, so that the
               slowest are asked first
    packages   the Packages it needs on this host
    debian     what it takes from Debian's archive (debian.Entry); the
               matrix's apt states are made for all kinds' entries
    in_roots   the Debian packages it runs from each suite's root (see
               roots): every suite's root holds all kinds' that it ships
    tools      the tools of its table (channels.Tool), whose rows
               channels.rows makes
    """
    name = ""
    summary = ""
    seconds = 0.0
    packages = ()
    debian = ()
    in_roots = ()
    tools = ()

    def add_options(self, parser):
        """Adds the kind's own options to PARSER, an argument group."""

    def check(self, opts):
        """Refuses the kind's own options' bad values with BadInput."""

    def platforms(self, ctx):
        """The kind's platforms for the run that CTX, a Context, is."""
        raise NotImplementedError


@dataclasses.dataclass
class Context:
    """What the platforms of one run share."""
    opts: object          # the parsed options, the kinds' own among them
    guests: str           # the folder of the guests' static programs
    work: str             # the run's own folder
    timeout: float        # the seconds a guest or layer may take
    kvm: bool             # guests boot with KVM, not software emulation
    arches: tuple         # the architectures whose Debian platforms are asked
    debian: object        # debian.Sources: Debian's archive, through the cache
    progress: object      # progress.Progress
    append: tuple = ()    # kernel arguments each booted kernel is asked with too
    suites: tuple = ()    # the Debian suites whose roots the kinds are asked in
    roots: object = None  # roots.Roots: Debian's suites as root file systems
    logs: list = dataclasses.field(default_factory=list)
    states: str = ""      # the cache's folder of saved guests, if they are used
    images: dict = dataclasses.field(default_factory=dict)
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock)
    # Nothing is asked (--list): what a row's standing needs is found at
    # once, not as it is made ready.
    listing: bool = False

    def initramfs(self, arch, flavours=None, token=False, files=None):
        """The initramfs for a kernel of ARCH, with the builds FLAVOURS if
        given, the run's token if TOKEN and the further FILES if given (see
        initramfs.guest_image), written once per run: the guests that share
        it may boot at once."""
        key = (arch, tuple(sorted((flavours or {}).items())), token,
               tuple(sorted((files or {}).items())))
        with self.lock:
            if key not in self.images:
                tag = "-".join(filter(None, (
                    "-".join(f for f in flavours or () if f not in DEFAULT_FLAVOURS),
                    TOKEN_TAG if token else "", "-".join(sorted(files or ())))))
                self.images[key] = initramfs.guest_image(arch, self.guests, self.work,
                                                         flavours=flavours, files=files,
                                                         tag=tag, token=token)
            return self.images[key]

    def guest_root(self, name="root"):
        """A root folder of the guest's programs, NAME in the run's folder,
        made once per run."""
        with self.lock:
            if name not in self.images:
                self.images[name] = initramfs.guest_root(
                    self.guests, os.path.join(self.work, name))
            return self.images[name]

    def keep_log(self, text):
        """Keeps a guest's console in the run's folder, which then stays."""
        fd, path = tempfile.mkstemp(dir=self.work, prefix=files.KEPT_PREFIX, suffix=".log")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        files.keep(self.work)
        self.logs.append(path)
        return path


class Cell(NamedTuple):
    """What one answer is of: a flavour, who asked the peek, and the user
    that the program ran as."""
    flavour: str
    asker: str
    user: str

    @property
    def label(self):
        """The cell as the cell runner's records name it."""
        return f"{self.flavour}:{self.asker}:{self.user}"


# The value that names every word of an option's list (see words_of).
ALL_WORDS = "all"


def words_of(known):
    """The type of an option whose value is a comma-separated list of some
    of the words KNOWN, or ALL_WORDS: what it gives is the words named,
    each once, in their order.  It keeps them as KNOWN, for the command's
    completion."""
    def words(given):
        if given == ALL_WORDS:
            return tuple(known)
        found = tuple(dict.fromkeys(word for word in given.split(",") if word))
        unknown = [word for word in found if word not in known]
        if unknown or not found:
            raise argparse.ArgumentTypeError(
                f"{', '.join(unknown) or repr(given)}: not among {', '.join(known)} "
                f"(or {ALL_WORDS})")
        return found
    words.known = tuple(known)
    return words


def host_user():
    """The user that runs the matrix, and so the programs on this host."""
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return str(os.getuid())


def subordinate_ids():
    """For an ordinary user, the first range of subordinate user ids and
    of group ids that /etc/subuid and /etc/subgid give the user, as
    ("u", start, count) and ("g", start, count); none as root, or when
    either is missing."""
    if os.geteuid() == 0:
        return []
    user = pwd.getpwuid(os.getuid())
    ranges = []
    for kind, path in (("u", "/etc/subuid"), ("g", "/etc/subgid")):
        found = None
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    who, _, rest = line.strip().partition(":")
                    start, _, count = rest.partition(":")
                    if who in (user.pw_name, str(user.pw_uid)) and start.isdigit() \
                            and count.isdigit():
                        found = (kind, int(start), int(count))
                        break
        except OSError:
            pass
        if found is None:
            return []
        ranges.append(found)
    return ranges


def cells(users, flavours=DEFAULT_FLAVOURS):
    """The cells of a platform whose programs run as USERS: each user's in
    turn, each of FLAVOURS, the probe before its control."""
    return [Cell(f, a, u) for u in users for f in flavours for a in ASKERS]


@dataclasses.dataclass
class Answer:
    """What one probe did on one platform."""
    status: str = "-"     # exit:N or signal:N
    child: str = "-"      # the fates of the processes it left behind
    stdout: bytes = b""
    stderr: bytes = b""
    noexec: str = ""      # why the program could not be executed at all
    problem: str = ""     # why there is no answer
    retried: str = ""     # why a first try gave none, when it was asked again
    first_try: str = ""   # the class of what the platform's first try gave,
    #                       when it was asked again and answered otherwise
    via: str = ""         # how the guest that gave it came, where it was not
    #                       booted (RESUMED)


# What an answer of a guest resumed from a saved state says of it.
RESUMED = "resumed from a saved guest"


@dataclasses.dataclass
class Platform:
    """One row group of the matrix.  RUN asks its question and returns the
    answers by flavour; PREPARE, when given, first makes it ready (fetches
    it, names it), and either may raise Trouble."""
    name: str
    kind: str             # the name of the Kind that gave it
    kernel: str = "-"
    arch: str = "-"
    run: Optional[Callable[[], dict]] = None
    prepare: Optional[Callable[["Platform"], None]] = None
    note: str = ""        # said beside the answers: where they came from
    problem: str = ""     # why the platform gave no answers
    left_out: str = ""    # why the platform is not asked at all
    answers: dict = dataclasses.field(default_factory=dict)
    seconds: float = 0.0
    users: tuple = dataclasses.field(default_factory=lambda: (host_user(),))
    flavours: tuple = DEFAULT_FLAVOURS
    estimate: float = 0.0  # the seconds it takes, if not about its kind's
    # What it is beside its name, for expectations and shards to match
    # without reading the name: the Debian suite whose root it runs in,
    # the tool that wraps the probe, its version and the options its row
    # names it with, the kernel's settings it boots, and where its cell
    # runner runs (one of CHANNELS).
    suite: str = ""
    tool: str = ""
    settings: tuple = ()
    version: str = ""
    options: tuple = ()
    channel: str = ""
    # What asks it with the others of the same batch in one go (the rows
    # of a kernel in one boot): BATCH.ask(platforms), each made ready,
    # gives each its answers or its problem.  A platform asked alone is
    # asked by its RUN.
    batch: object = None

    def cells(self):
        return cells(self.users, self.flavours)

    def answer(self, cell):
        """CELL's answer, or one that says why there is none."""
        found = self.answers.get(cell)
        return found if found is not None else Answer(
            problem=self.problem or "no record of this cell")
