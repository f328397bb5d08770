"""The package's shape: its modules import one another without a cycle,
so that each can be read, and tested, from the ones it builds on, and
each keeps to a size that one sitting reads."""

import ast
import os
import unittest

import peekuser_matrix

PACKAGE = os.path.dirname(peekuser_matrix.__file__)


def module_name(path):
    relative = os.path.relpath(path, PACKAGE)[:-len(".py")].replace(os.sep, ".")
    return relative[:-len(".__init__")] if relative.endswith("__init__") else relative


def imports(path):
    """The package's modules that the module at PATH imports."""
    here = module_name(path).split(".")
    if not path.endswith("__init__.py"):
        here = here[:-1]
    found = set()
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = here[:len(here) - node.level + 1]
            prefix = ".".join([*base, *(node.module.split(".") if node.module else [])])
            for alias in node.names:
                name = f"{prefix}.{alias.name}" if prefix else alias.name
                found.add(name if os.path.exists(module_path(name)) else prefix)
    return {name for name in found if name and os.path.exists(module_path(name))}


def module_path(name):
    path = os.path.join(PACKAGE, *name.split("."))
    return os.path.join(path, "__init__.py") if os.path.isdir(path) else path + ".py"


def cycle(graph):
    """One cycle in GRAPH (a module's name: what it imports), or None."""
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for other in sorted(graph.get(node, ())):
            if state.get(other) == "open":
                return [*trail[trail.index(other):], other]
            if other not in state:
                found = visit(other, [*trail, other])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


class Shape(unittest.TestCase):
    def graph(self):
        paths = [os.path.join(folder, name) for folder, _, names in os.walk(PACKAGE)
                 for name in names if name.endswith(".py")]
        # The package itself holds only HOME, which every module may read.
        return {module_name(p): imports(p) - {""} for p in paths if module_name(p)}

    def test_no_module_imports_one_that_imports_it_back(self):
        graph = self.graph()
        self.assertIn("records", graph["kinds.uml"] | graph["qemu"])
        self.assertIsNone(cycle(graph))

    def test_no_module_is_over_400_lines(self):
        paths = [os.path.join(folder, name) for folder, _, names in os.walk(PACKAGE)
                 for name in names if name.endswith(".py")]
        self.assertIn(os.path.join(PACKAGE, "kinds", "sandbox.py"), paths)
        sizes = {}
        for path in paths:
            with open(path, encoding="utf-8") as f:
                sizes[os.path.relpath(path, PACKAGE)] = len(f.read().splitlines())
        self.assertEqual({name: size for name, size in sizes.items() if size > 400}, {})

    def test_a_cycle_is_found(self):
        self.assertEqual(cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}), ["a", "b", "c", "a"])
        self.assertIsNone(cycle({"a": {"b", "c"}, "b": {"c"}, "c": set()}))


if __name__ == "__main__":
    unittest.main()
