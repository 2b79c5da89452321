#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/bench.sh's arguments: a bad one gets one line and status 2 before
anything is built; --help prints the short usage; good ones are taken.

Each run is of a copy of bench.sh in a private root whose install-deps.sh,
the first thing bench.sh runs after its arguments, notes that it was reached
and fails, so that nothing is built or installed.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REACHED = "install-deps.sh reached"


class BenchArguments(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name
        scripts = os.path.join(self.root, "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(REPO, "scripts", "bench.sh"), scripts)
        stub = os.path.join(scripts, "install-deps.sh")
        with open(stub, "w") as f:
            f.write(f"#!/bin/sh\necho '{REACHED}' >&2\nexit 1\n")
        os.chmod(stub, 0o755)

    def run_bench(self, args):
        return subprocess.run(["bash", os.path.join(self.root, "scripts", "bench.sh"), *args],
                              capture_output=True, text=True, timeout=30, cwd=self.root)

    def test_a_bad_argument_gets_one_line_and_status_2(self):
        cases = [
            (["--boots"], "--boots needs a value"),
            (["--build-dir"], "--build-dir needs a value"),
            (["--boots", "3", "--build-dir"], "--build-dir needs a value"),
            (["--boots", ""], "--boots needs a value, not an empty one"),
            (["--build-dir", ""], "--build-dir needs a value, not an empty one"),
            (["--boots", "three"], "--boots takes a number of boots, not 'three'"),
            (["--boots", "-1"], "--boots takes a number of boots, not '-1'"),
            (["--boots", "2", "--frobnicate"], "unknown option --frobnicate"),
            (["figures"], "unknown option figures"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.run_bench(args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr, f"bench.sh: {message} (see --help)\n")
                self.assertEqual(run.stdout, "")

    def test_help_prints_the_short_usage(self):
        for flag in ["--help", "-h"]:
            with self.subTest(flag=flag):
                run = self.run_bench([flag, "--boots"])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")
                lines = run.stdout.splitlines()
                self.assertTrue(lines[0].startswith("Usage: scripts/bench.sh "), lines[0])
                self.assertLessEqual(len(lines), 15, "the usage, not the script's opening comment")
                for option in ["--boots N", "--build-dir DIR", "-h, --help"]:
                    self.assertIn(option, run.stdout)

    def test_good_arguments_are_taken(self):
        for args in [[], ["--boots", "0"], ["--boots", "12", "--build-dir", "some dir"], ["--build-dir", "-"]]:
            with self.subTest(args=args):
                run = self.run_bench(args)
                self.assertIn(REACHED, run.stderr)
                self.assertNotIn("see --help", run.stderr)


if __name__ == "__main__":
    unittest.main()
