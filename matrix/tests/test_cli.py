"""The command line's own parts: which platforms --only names, and how the
platforms are split into shards."""

import unittest

from peekuser_matrix import cli, errors, interface


def platforms(rows):
    """Platforms of ROWS, each a name, its kind, its suite and its estimate."""
    return [interface.Platform(name=name, kind=kind, suite=suite, estimate=estimate)
            for name, kind, suite, estimate in rows]


# The kinds' own estimates: a vm's 5 s, a uml's 1 s, a tracer's none.
ROWS = [("linux a", "vm", "bookworm", 0.0), ("linux b", "vm", "trixie", 0.0),
        ("strace 6.1", "tracer", "bookworm", 0.0), ("uml 6.1", "uml", "bookworm", 0.0),
        ("strace 6.13", "tracer", "trixie", 0.0), ("qemu-user a", "layer", "", 15.0),
        ("host", "host", "", 0.0), ("valgrind", "layer", "", 0.0),
        ("linux 6.12", "vm", "", 0.0), ("uml 6.12", "uml", "trixie", 0.0)]


class Shards(unittest.TestCase):
    def test_a_suite_s_rows_go_to_one_shard_and_the_shards_are_balanced(self):
        cases = [  # shards, the names in each
            (1, [[name for name, *_ in ROWS]]),
            # qemu-user's 15 s; bookworm's 6 s (a vm and a uml) and trixie's 6 s;
            # the vm of no suite (5 s) to the first of the least, then what
            # takes no time to the least, by the fewest rows.
            (2, [["qemu-user a", "host", "valgrind"],
                 ["linux a", "linux b", "strace 6.1", "uml 6.1", "strace 6.13", "linux 6.12",
                  "uml 6.12"]]),
            (3, [["qemu-user a"], ["linux a", "strace 6.1", "uml 6.1", "linux 6.12"],
                 ["linux b", "strace 6.13", "host", "valgrind", "uml 6.12"]]),
            (4, [["qemu-user a"], ["linux a", "strace 6.1", "uml 6.1"],
                 ["linux b", "strace 6.13", "uml 6.12"], ["host", "valgrind", "linux 6.12"]]),
            (6, [["qemu-user a"], ["linux a", "strace 6.1", "uml 6.1"],
                 ["linux b", "strace 6.13", "uml 6.12"], ["linux 6.12"], ["host"],
                 ["valgrind"]]),
            (7, [["qemu-user a"], ["linux a", "strace 6.1", "uml 6.1"],
                 ["linux b", "strace 6.13", "uml 6.12"], ["linux 6.12"], ["host"],
                 ["valgrind"], []]),
        ]
        for n, want in cases:
            with self.subTest(shards=n):
                found = platforms(ROWS)
                shards = [cli.in_shard(found, (k, n)) for k in range(1, n + 1)]
                self.assertEqual([[p.name for p in shard] for shard in shards], want)

    def test_the_split_is_the_same_for_the_same_rows(self):
        names = [[[p.name for p in cli.in_shard(platforms(ROWS), (k, 3))] for k in (1, 2, 3)]
                 for _ in range(2)]
        self.assertEqual(names[0], names[1])
        self.assertEqual(sorted(sum(names[0], [])), sorted(name for name, *_ in ROWS))

    def test_no_shard_is_every_platform(self):
        found = platforms(ROWS)
        self.assertIs(cli.in_shard(found, None), found)


class Only(unittest.TestCase):
    def test_a_pattern_names_a_kind_or_a_part_of_a_name(self):
        found = platforms(ROWS)
        cases = [  # the patterns, the names asked
            ([], [name for name, *_ in ROWS]),
            (["vm"], ["linux a", "linux b", "linux 6.12"]),
            (["strace"], ["strace 6.1", "strace 6.13"]),
            # Whole words, in a row.
            (["6.1"], ["strace 6.1", "uml 6.1"]),
            (["6.1?"], ["strace 6.13", "linux 6.12", "uml 6.12"]),
            (["um*6.1"], ["uml 6.1"]),
            (["*-user"], ["qemu-user a"]),
            (["qemu-user a"], ["qemu-user a"]), (["(uml 6.12)"], ["uml 6.12"]),
            (["linux 6.1*"], ["linux 6.12"]),
            # Those any names, in the table's order, each once.
            (["uml", "host", "uml 6.1"], ["uml 6.1", "host", "uml 6.12"]),
            # A kind is matched whole, and so is a word.
            (["Vm"], None), (["ayer"], None), (["race"], None),
        ]
        for patterns, want in cases:
            with self.subTest(patterns=patterns):
                if want is None:
                    with self.assertRaisesRegex(errors.BadInput,
                                                rf"^--only '{patterns[0]}' names no platform"):
                        cli.only(found, patterns)
                    continue
                self.assertEqual([p.name for p in cli.only(found, patterns)], want)

    def test_a_tool_s_row_is_named_with_and_without_its_version(self):
        found = platforms([("strace 6.1 -f", "tracer", "", 0.0), ("linux 6.1 x", "vm", "", 0.0)])
        found[0].tool = "strace"
        for pattern in ("strace -f", "strace 6.1 -f"):
            self.assertEqual([p.name for p in cli.only(found, [pattern])], ["strace 6.1 -f"])
        # A kernel's row has no version to leave out.
        with self.assertRaises(errors.BadInput):
            cli.only(found, ["linux x"])

    def test_a_pattern_that_names_nothing_is_refused_among_others(self):
        with self.assertRaisesRegex(errors.BadInput, r"^--only 'lxc' names no platform"):
            cli.only(platforms(ROWS), ["vm", "lxc"])


if __name__ == "__main__":
    unittest.main()
