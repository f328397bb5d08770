"""The kinds of platform: each module here gives one, as KIND, an
interface.Kind.  A new kind is a new module here, and its expectations in
expected.json; nothing else needs to name it, though ORDER may."""

import importlib
import pkgutil

# The table's order of the kinds: this host first, then what boots a
# kernel of its own, then what runs on this host's.  A kind not named
# here comes after these, by its name.
ORDER = ("host", "vm", "uml", "layer", "sandbox", "tracer")


def found():
    """Every kind, in the table's order."""
    kinds = [importlib.import_module(f"{__name__}.{module.name}").KIND
             for module in pkgutil.iter_modules(__path__)]
    return sorted(kinds, key=lambda kind: (ORDER.index(kind.name) if kind.name in ORDER
                                           else len(ORDER), kind.name))
