"""AppArmor profiles of the matrix's own, which a guest's programs are run
under as settings of a round (see records.orders): one with no ptrace
rule, which AppArmor then refuses, and one that may trace itself.  Their
policy is compiled on this host once per run, by apparmor_parser for the
features of AppArmor's 3.0 ABI (which Debian's kernels from 5.10 on load
alike), and put in the guest's archive, whose init loads it."""

import os
import threading

from . import errors, processes, tools

# The profiles, by name.  Each lets its programs do all else: the files,
# the capabilities, the signals of a program that runs alone.
RULES = "  file,\n  capability,\n  signal,\n  network,\n  unix,\n"
PROFILES = {
    "peekuser-noptrace": RULES,
    "peekuser-self": RULES + "  ptrace peer=peekuser-self,\n",
}
# The setting that names a round's profile, as --append and a row's name
# give it, and as the guest's init reads it.
SETTING = "apparmor.profile"
# Where a guest's archive holds the policy.
IN_GUEST = "peekuser-apparmor"
# The features that the policy is compiled for, from Debian's apparmor.
ABI = "/etc/apparmor.d/abi/3.0"
PARSER = "apparmor_parser"
PACKAGE = "apparmor"

_lock = threading.Lock()


def source():
    """The text of the profiles, as apparmor_parser reads them."""
    return "abi <abi/3.0>,\n" + "".join(
        f"profile {name} {{\n{rules}}}\n" for name, rules in PROFILES.items())


def parser():
    """apparmor_parser's path: on PATH, or in the system's folders, which
    an ordinary user's PATH may lack; Trouble where it is missing."""
    found = processes.current.which(PARSER) or next(
        (p for p in (f"/usr/sbin/{PARSER}", f"/sbin/{PARSER}") if os.path.isfile(p)), None)
    if not found or not os.path.isfile(ABI):
        raise errors.Trouble(f"{PARSER} missing: install Debian's {PACKAGE}")
    return found


def guest_files(ctx):
    """The further files of a guest whose programs run under the profiles
    (see initramfs.guest_entries): the policy, compiled for the run CTX."""
    return {IN_GUEST: policy(ctx)}


def policy(ctx):
    """The path of the compiled policy in the run's folder, compiled the
    first time it is asked for (whole, or not at all); Trouble where it
    cannot be."""
    path = os.path.join(ctx.work, "apparmor-policy")
    with _lock:
        if os.path.exists(path):
            return path
        text = os.path.join(ctx.work, "apparmor-profiles")
        with open(text, "w", encoding="utf-8") as f:
            f.write(source())
        part = f"{path}.part"
        code, out, err = processes.current.run(
            [parser(), "--skip-kernel-load", "--features-file", ABI, "--ofile", part, text],
            timeout=60)
        if code != 0:
            raise errors.Trouble(tools.failed(PARSER, code, (out + err).decode(errors="replace")))
        os.replace(part, path)
    return path
