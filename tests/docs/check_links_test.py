#!/usr/bin/env python3
"""The link checker on small trees made for each case: it finds the broken
links it exists for, and only those."""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no test writes into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402

# Beside every case's README.md: docs/guide.md with these headings, and a
# file that is not Markdown.
GUIDE = """# Guide

## Checking a host: tessaro-status

## The `BUILD_TESTING` switch

## Kernel tests

## Kernel tests

Setext heading
--------------

<a name="explicit"></a>
"""

CASES = [
    # (README.md text, expected (line, target, reason) list)
    ("[g](docs/guide.md) [s](docs/tool.sh) [d](docs) [w](https://example.org/x#y) "
     "[m](mailto:a@b.c)", []),
    ("[g](docs/guide.md#checking-a-host-tessaro-status) [b](docs/guide.md#the-build_testing-switch)\n"
     "[k](docs/guide.md#kernel-tests) [k1](docs/guide.md#kernel-tests-1) "
     "[s](docs/guide.md#setext-heading) [e](docs/guide.md#explicit)", []),
    ("## Own heading\n\n[o](#own-heading) [root](/docs/guide.md) [l](docs/tool.sh#L3-L5)", []),
    ("[gone](docs/missing.md)", [(1, "docs/missing.md", "no such file")]),
    ("\n[a](docs/guide.md#kernel-tests-2)",
     [(2, "docs/guide.md#kernel-tests-2", "no heading '#kernel-tests-2' in docs/guide.md")]),
    ("**Bold paragraph.** Text.\n\n[b](#bold-paragraph)",
     [(3, "#bold-paragraph", "no heading '#bold-paragraph' in README.md")]),
    ("[up](../outside.md)", [(1, "../outside.md", "points outside the repository")]),
    ("[t](docs/tool.sh#usage)", [(1, "docs/tool.sh#usage", "an anchor into a file that is not Markdown")]),
    ("a [link whose text\nruns on](docs/nothing.md)", [(2, "docs/nothing.md", "no such file")]),
    ("[ref]: docs/absent.md\n", [(1, "docs/absent.md", "no such file")]),
    ("```sh\n[x](missing.md)\n```\n`[y](missing.md)` [z](missing.md)", [(4, "missing.md", "no such file")]),
]


class CheckLinks(unittest.TestCase):
    def test_cases(self):
        for readme, expected in CASES:
            with self.subTest(readme=readme), tempfile.TemporaryDirectory() as parent:
                root = os.path.join(parent, "repo")
                os.makedirs(os.path.join(root, "docs"))
                with open(os.path.join(parent, "outside.md"), "w") as f:
                    f.write("# Outside\n")
                with open(os.path.join(root, "docs", "guide.md"), "w") as f:
                    f.write(GUIDE)
                with open(os.path.join(root, "docs", "tool.sh"), "w") as f:
                    f.write("#!/bin/sh\n")
                with open(os.path.join(root, "README.md"), "w") as f:
                    f.write(readme)
                found = [(line, target, reason) for rel, line, target, reason in check_links.check(root)
                         if rel == "README.md"]
                self.assertEqual(found, expected)


if __name__ == "__main__":
    unittest.main()
