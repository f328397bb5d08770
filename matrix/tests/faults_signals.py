"""Each signal that stops the matrix, sent while it runs, as a user's
terminal, shell or CI runner sends it: the table and the outputs are
written, nothing keeps running, the run's folder goes; a signal that
whoever started the matrix ignored stays ignored."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from .faults import USER, MatrixRun, ended


class Signals(MatrixRun):
    def still_running(self, marker):
        return subprocess.run(["pgrep", "-af", marker], capture_output=True,
                              text=True, check=False).stdout

    def test_each_stopping_signal_writes_the_outputs_and_leaves_nothing(self):
        out = os.path.join(self.folder.name, "cells.jsonl")
        marker = f"{os.getpid()}{time.monotonic_ns() % 100000}"
        layer = f"sh -c 'sleep 6{marker}'"
        stopping = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                    signal.SIGUSR1, signal.SIGPIPE)
        # Each signal, and each ignored by whoever starts the matrix, which
        # then stays ignored: the layer's timeout ends that run.
        cases = [(s, False) for s in stopping] + [(signal.SIGHUP, True), (signal.SIGPIPE, True)]
        for signum, ignored in cases:
            with self.subTest(signal=signum, ignored=ignored):
                def start(signum=signum, ignored=ignored):
                    signal.signal(signum, signal.SIG_IGN if ignored else signal.SIG_DFL)
                with subprocess.Popen(self.command("--under", layer, "--json", out,
                                                   "--timeout", "3" if ignored else "200"),
                                      env=self.env, text=True, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, preexec_fn=start,
                                      restore_signals=False) as matrix:
                    for line in matrix.stderr:
                        if line.startswith("answered: linux"):
                            break
                    time.sleep(0.5)
                    matrix.send_signal(signum)
                    out_text, err = ended(matrix)
                status, verdict = (1, "no answer within 3 s") if ignored else (
                    128 + signum, "stopped before it answered")
                self.assertEqual(matrix.returncode, status, err)
                self.assertEqual(err.splitlines()[-1], f"matrix: {layer}, native control as "
                                 f"{USER}: no answer: {verdict}" if ignored else
                                 f"matrix: stopped by signal {signum}")
                self.assertEqual([" ".join(row[-len(verdict.split()) - 2:])
                                  for row in self.rows(out_text, "sh -c")],
                                 [f"no answer {verdict}"] * 4)
                with open(out, encoding="utf-8") as f:
                    self.assertEqual([json.loads(line)["verdict"] for line in f],
                                     ["same"] * 4 + ["no answer"] * 4)
                os.unlink(out)
                self.assertEqual(self.still_running(marker), "")
                self.assertEqual([n for n in os.listdir(self.folder.name)
                                  if n.startswith("peekuser-matrix-")], [])

    def test_a_signal_while_python_starts_waits_for_the_matrix(self):
        # Python that takes a second to start, as on a busy machine: it
        # ignores SIGPIPE as it starts, which discards one already sent.
        # (bash keeps the signals it was started with blocked, as exec does.)
        slow = os.path.join(self.folder.name, "bin")
        os.mkdir(slow)
        with open(os.path.join(slow, "python3"), "w", encoding="utf-8") as f:
            f.write(f'#!/bin/bash\nsleep 1\nexec {shutil.which("python3")} "$@"\n')
        os.chmod(os.path.join(slow, "python3"), 0o755)
        env = dict(self.env, PATH=slow + os.pathsep + self.env["PATH"])
        marker = f"{os.getpid()}{time.monotonic_ns() % 100000}"
        for signum in (signal.SIGPIPE, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum):
                with subprocess.Popen(self.command("--under", f"sh -c 'sleep 6{marker}'",
                                                   "--timeout", "200"),
                                      env=env, text=True, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) as matrix:
                    time.sleep(0.3)
                    matrix.send_signal(signum)
                    _, err = ended(matrix)
                self.assertEqual((matrix.returncode, err.splitlines()[-1:]),
                                 (128 + signum, [f"matrix: stopped by signal {signum}"]), err)
                self.assertEqual(self.still_running(marker), "")


if __name__ == "__main__":
    unittest.main()
