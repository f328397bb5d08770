"""The kinds of platform: each module here gives one, as KIND, a
interface.Kind.  A new kind is a new module here, and its expectations in
expected.json; nothing else names it."""

import importlib
import pkgutil


def found():
    """Every kind, in the table's order."""
    kinds = [importlib.import_module(f"{__name__}.{module.name}").KIND
             for module in pkgutil.iter_modules(__path__)]
    return sorted(kinds, key=lambda kind: (kind.place, kind.name))
