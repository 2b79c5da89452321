#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The tree's style checks can fail, and fail for the right files:

  - check_format.sh fails on a badly formatted C++ source, naming it, and
    passes a formatted one; in a git tree it reads the tracked *.c, *.cpp
    and *.h files only, and refuses a tree with no .clang-format;
  - check_shell.sh fails on a script with a shellcheck finding, naming it,
    and passes a clean one; in a git tree it reads the tracked *.sh files
    and the extensionless files that start with a sh or bash #! line;
  - .githooks/commit-msg refuses a message that breaks CONTRIBUTING.md's
    commit rule with a one-line reason and accepts one that keeps it, on a
    table of messages, and does so when git runs it as the commit-msg hook;
  - each checker answers a bad argument with one line and status 2.

Each case works in a private folder; nothing in the tree is written.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(HERE, "fixtures")
CHECK_FORMAT = os.path.join(HERE, "check_format.sh")
CHECK_SHELL = os.path.join(HERE, "check_shell.sh")
HOOK = os.path.join(REPO, ".githooks", "commit-msg")

# git with no user or system configuration, so that the cases do not depend
# on the machine's (a global core.commentChar, hooks, signing).
GIT_ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")


def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, env=GIT_ENV, capture_output=True, text=True, timeout=60)


def copy_fixture(name, folder, as_name):
    shutil.copyfile(os.path.join(FIXTURES, name), os.path.join(folder, as_name))


def git_tree(folder, *tracked):
    run(["git", "init", "-q", folder])
    run(["git", "add", "--", *tracked], cwd=folder)


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="style-test-")
        self.addCleanup(shutil.rmtree, self.dir)


class FormatCheck(Workspace):
    def setUp(self):
        super().setUp()
        shutil.copyfile(os.path.join(REPO, ".clang-format"), os.path.join(self.dir, ".clang-format"))
        copy_fixture("unformatted.cpp.in", self.dir, "bad.cpp")
        copy_fixture("formatted.cpp.in", self.dir, "good.cpp")

    def test_files(self):
        for files, status, named, unnamed in [
            (["good.cpp"], 0, [], ["bad.cpp"]),
            (["bad.cpp"], 1, ["bad.cpp (4 lines)"], []),
            (["good.cpp", "bad.cpp"], 1, ["1 of 2 files", "bad.cpp"], ["good.cpp"]),
        ]:
            with self.subTest(files=files):
                r = run([CHECK_FORMAT, self.dir, *files])
                self.assertEqual(r.returncode, status, r.stderr)
                for n in named:
                    self.assertIn(n, r.stderr)
                for n in unnamed:
                    self.assertNotIn(n, r.stderr)

    def test_tree_reads_tracked_sources_only(self):
        # Tracked: good.cpp and bad.cpp (as a header, bad.h); untracked: an
        # unformatted source; tracked but not C or C++: unformatted text.
        os.rename(os.path.join(self.dir, "bad.cpp"), os.path.join(self.dir, "bad.h"))
        copy_fixture("unformatted.cpp.in", self.dir, "untracked.cpp")
        copy_fixture("unformatted.cpp.in", self.dir, "notes.txt")
        git_tree(self.dir, "good.cpp", "bad.h", "notes.txt")
        r = run([CHECK_FORMAT, self.dir])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("1 of 2 files", r.stderr)
        self.assertIn("bad.h", r.stderr)
        self.assertNotIn("untracked.cpp", r.stderr)
        self.assertNotIn("notes.txt", r.stderr)
        self.assertIn("xargs -0 clang-format", r.stderr)

    def test_tree_without_a_configuration(self):
        os.remove(os.path.join(self.dir, ".clang-format"))
        git_tree(self.dir, "good.cpp")
        r = run([CHECK_FORMAT, self.dir])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("has no .clang-format", r.stderr)

    def test_the_tree_holds_no_fixture_it_would_read(self):
        r = run(["git", "ls-files", "--", "*.c", "*.cpp", "*.h"], cwd=REPO)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse([f for f in r.stdout.splitlines() if f.startswith("tests/style/")])


class ShellCheck(Workspace):
    def test_files(self):
        copy_fixture("finding.sh.in", self.dir, "finding.sh")
        copy_fixture("clean.sh.in", self.dir, "clean.sh")
        for files, status, named, unnamed in [
            (["clean.sh"], 0, [], ["finding.sh"]),
            (["finding.sh"], 1, ["finding.sh:6:", "SC2086", "have shellcheck findings: finding.sh"], []),
            (["clean.sh", "finding.sh"], 1, ["1 of 2 scripts", "findings: finding.sh"], ["clean.sh"]),
        ]:
            with self.subTest(files=files):
                r = run([CHECK_SHELL, self.dir, *files])
                self.assertEqual(r.returncode, status, r.stderr)
                for n in named:
                    self.assertIn(n, r.stderr)
                for n in unnamed:
                    self.assertNotIn(n, r.stderr)

    def test_tree_reads_scripts_by_name_and_by_first_line(self):
        os.makedirs(os.path.join(self.dir, "hooks"))
        copy_fixture("clean.sh.in", self.dir, "clean.sh")
        # A hook: no extension, a sh #! line, a finding.
        copy_fixture("finding.sh.in", self.dir, "hooks/pre-push")
        # A Python script (no extension) and a Python file: not shell.
        for name in ("tool", "tool.py"):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write("#!/usr/bin/env python3\nprint('$1')\n")
        copy_fixture("finding.sh.in", self.dir, "untracked.sh")
        git_tree(self.dir, "clean.sh", "hooks/pre-push", "tool", "tool.py")
        r = run([CHECK_SHELL, self.dir])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("1 of 2 scripts have shellcheck findings: hooks/pre-push", r.stderr)
        self.assertNotIn("untracked.sh", r.stderr)


class BadArguments(unittest.TestCase):
    def test_one_line_and_status_2(self):
        for args in [
            [CHECK_FORMAT],
            [CHECK_FORMAT, "--clang-format"],
            [CHECK_FORMAT, "/nonexistent-folder"],
            [CHECK_FORMAT, "--clang-format", "/bin/true", REPO],
            [CHECK_SHELL],
            [CHECK_SHELL, "--bogus"],
            [CHECK_SHELL, "/nonexistent-folder"],
            [HOOK],
            [HOOK, "/nonexistent-file"],
        ]:
            with self.subTest(args=args[1:], tool=os.path.basename(args[0])):
                r = run(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertEqual(r.stdout, "")


SUBJECT_72 = "Withdraw each record before its child handle goes: ".ljust(72, "x")
# (message, refused because ...): None where the message is accepted.
MESSAGES = [
    ("Close the by-child open before the uninstall\n", None),
    ("publish: close the by-child open before the uninstall\n\nThe body says why.\nAnd more.\n", None),
    (SUBJECT_72 + "\n", None),
    # 72 characters, 144 bytes: characters are counted, not bytes.
    ("\u00e9" * 72 + "\n", None),
    # git drops comment lines and blank lines before the subject.
    ("\n\n# Please enter the commit message\nAdd the hook\n# a comment\n\nBody\n", None),
    # ... and everything below the scissors line of `git commit -v`.
    ("Add the hook\n# ------------------------ >8 ------------------------\ndiff --git a/x b/x\n", None),
    ("Add the hook\n  \nBody after a line of blanks\n", None),
    ("Add the hook   \n", None),
    ("Add a subject without a final newline", None),
    ("", "the subject is empty"),
    ("\n\n  \n", "the subject is empty"),
    ("# only comments\n# and more\n", "the subject is empty"),
    (SUBJECT_72 + "y\n", "has 73 characters, more than 72"),
    ("x" * 147 + "\n\nBody\n", "has 147 characters"),
    ("Close the open.\n", "ends in a period"),
    ("Close the open...\n\nBody\n", "ends in a period"),
    ("Close the open.  \n", "ends in a period"),
    ("Close the open\nThe body at once\n", "no blank line after the subject"),
    ("Close the open\n# a comment\nThe body at once\n", "no blank line after the subject"),
]


class CommitMessageHook(Workspace):
    def test_messages(self):
        path = os.path.join(self.dir, "COMMIT_EDITMSG")
        for message, refusal in MESSAGES:
            with self.subTest(message=message):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(message)
                r = run([HOOK, path], cwd=self.dir)
                if refusal is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(refusal, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_another_comment_character(self):
        git_tree(self.dir)
        run(["git", "config", "core.commentChar", ";"], cwd=self.dir)
        path = os.path.join(self.dir, "COMMIT_EDITMSG")
        for message, refusal in [
            ("; a comment\nAdd the hook\n", None),
            ("Add the hook\n; a comment\n\nBody\n", None),
            ("# not a comment now, and much longer than the seventy-two characters allowed\n",
             "more than 72"),
        ]:
            with self.subTest(message=message):
                with open(path, "w") as f:
                    f.write(message)
                r = run([HOOK, path], cwd=self.dir)
                self.assertEqual(r.returncode, 0 if refusal is None else 1, r.stderr)
                if refusal is not None:
                    self.assertIn(refusal, r.stderr)

    def test_git_runs_it(self):
        git_tree(self.dir)
        run(["git", "config", "core.hooksPath", os.path.dirname(HOOK)], cwd=self.dir)
        with open(os.path.join(self.dir, "f"), "w") as f:
            f.write("x\n")
        run(["git", "add", "f"], cwd=self.dir)
        refused = run(["git", "commit", "-q", "-m", "Add f."], cwd=self.dir)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("commit-msg: the subject ends in a period", refused.stderr)
        self.assertNotEqual(run(["git", "rev-parse", "-q", "--verify", "HEAD"], cwd=self.dir).returncode, 0)
        accepted = run(["git", "commit", "-q", "-m", "Add f", "-m", "Why, in the body."], cwd=self.dir)
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        log = run(["git", "log", "--format=%s"], cwd=self.dir)
        self.assertEqual(log.stdout, "Add f\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
