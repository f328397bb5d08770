"""The Debian packages the matrix needs on this host: its own, and each
kind's.  The build's .deb (Depends, Recommends, Suggests), the install
check and the commands in tools/ all read them from here:

  python3 -m peekuser_matrix.packages names     every package
  python3 -m peekuser_matrix.packages deb NEED  those of one need (required,
                                                recommended, optional),
                                                as a .deb's field gives them:
                                                Debian's essential ones in none
  python3 -m peekuser_matrix.packages missing   those whose commands are
                                                not on PATH, of those that
                                                this host's apt offers
  python3 -m peekuser_matrix.packages man       each kind's, for the manual
  python3 -m peekuser_matrix.packages description
                                                the platforms it asks, from
                                                its kinds, as the .deb's
                                                description says it
"""

import sys
import textwrap

from . import interface, tools
from .kinds import found as found_kinds

# The matrix itself is Python; its apt state is apt's, whose apt-helper
# reads the package lists in whatever compression apt keeps them.
OWN = (interface.Package("python3", interface.REQUIRED, ("python3",)),
       interface.Package("apt", interface.REQUIRED, ("apt-get", "apt-cache")))

# The packages of Debian's essential set that the kinds use: every Debian
# system has them, so the .deb names them in none of its fields (a
# relation to one, unversioned, says nothing).
ESSENTIAL = frozenset({"util-linux"})


def every():
    """The matrix's packages, then each kind's, in the table's order, each
    package once."""
    seen, found = set(), []
    for package in OWN + tuple(p for kind in found_kinds() for p in kind.packages):
        if package.name not in seen:
            seen.add(package.name)
            found.append(package)
    return found


def manual():
    """Each kind and its packages, as the manual page lists them."""
    lines = []
    for kind in found_kinds():
        lines += [".TP", f".B {kind.name}"]
        needs = [f"{p.name}" + ("" if p.need == interface.OPTIONAL else f" ({p.need})")
                 for p in kind.packages]
        lines.append(", ".join(needs) + "." if needs else "nothing.")
    return "\n".join(lines)


def description():
    """The platforms the matrix asks, from its kinds' summaries: "this
    host, ..., and tracers ..."."""
    summaries = [kind.summary for kind in found_kinds()]
    return ", ".join(summaries[:-1]) + f", and {summaries[-1]}"


def main(argv):
    if argv == ["man"]:
        print(manual())
        return 0
    if argv == ["description"]:
        print(textwrap.fill(f"peekuser-matrix asks the same question of many platforms: "
                            f"{description()}. It compares each answer with the one "
                            "recorded.", 72))
        return 0
    packages = every()
    if argv == ["names"]:
        chosen = [p.name for p in packages]
    elif len(argv) == 2 and argv[0] == "deb" and argv[1] in (
            interface.REQUIRED, interface.RECOMMENDED, interface.OPTIONAL):
        print(", ".join(p.name for p in packages
                        if p.need == argv[1] and p.name not in ESSENTIAL))
        return 0
    elif argv == ["missing"]:
        chosen = [p.name for p in packages if tools.not_on_path(p.commands)
                  and tools.offered(p.name)]
    else:
        print("usage: python3 -m peekuser_matrix.packages names | deb NEED | missing | man "
              "| description",
              file=sys.stderr)
        return 2
    print(" ".join(chosen))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
