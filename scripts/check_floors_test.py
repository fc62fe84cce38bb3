#!/usr/bin/env python3
"""Self-test of check_floors.py: an include that runs up a floor is caught in every form it can be
written in, and the includes that run down (or leave the tree) are let through, in apps/desktop/src
and in libs/core-algo, whose public headers belong to the folders they are named for.

  python3 scripts/check_floors_test.py   (run by `make test` beside the floors check)
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_floors  # noqa: E402


class Floors(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.temp.name, "apps", "desktop", "src")
        for folder, name in (("app", "setup.hpp"), ("base", "command.hpp"), ("wire", "record.hpp"),
                             ("live", "bridge.hpp"), ("live/sub", "part.hpp")):
            self.write(os.path.join(folder, name), "#pragma once\n")

    def tearDown(self):
        self.temp.cleanup()

    def write(self, relative, text):
        path = os.path.join(self.src, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def offences_of(self, relative, include):
        self.write(relative, f"#pragma once\n{include}\n")
        return check_floors.offences(self.src)

    def test_an_include_up_a_floor_is_caught_in_every_form(self):
        forms = [
            '#include "app/setup.hpp"',
            '#include "../app/setup.hpp"',
            '#include "./../app/setup.hpp"',
            '#include "../wire/../app/setup.hpp"',
            '#include <app/setup.hpp>',
            '#include<app/setup.hpp>',
            '  #  include   "app/setup.hpp"',
            '#include "app/not_written_yet.hpp"',
        ]
        for form in forms:
            with self.subTest(form=form):
                found = self.offences_of("wire/extra.hpp", form)
                self.assertEqual(len(found), 1, found)
                self.assertIn("wire/ (floor 1) includes app/ (floor 8)", found[0])
                self.assertIn("extra.hpp:2:", found[0])

    def test_an_include_across_one_floor_is_caught_from_a_subfolder(self):
        for form in ('#include "../../practice/x.hpp"', '#include <practice/x.hpp>', '#include "practice/x.hpp"'):
            with self.subTest(form=form):
                self.write("practice/x.hpp", "#pragma once\n")
                found = self.offences_of("live/sub/extra.hpp", form)
                self.assertEqual(len(found), 1, found)
                self.assertIn("live/ (floor 5) includes practice/ (floor 5)", found[0])

    def test_includes_down_a_floor_own_folder_and_outside_src_pass(self):
        forms = [
            '#include "base/command.hpp"',
            '#include "../base/command.hpp"',
            '#include <base/command.hpp>',
            '#include "bridge.hpp"',
            '#include "sub/part.hpp"',
            '#include "../live/bridge.hpp"',
            '#include <fmt/core.h>',
            '#include <vector>',
            '#include "velmorrith/support/error.hpp"',
            '// #include "app/setup.hpp"',
        ]
        for form in forms:
            with self.subTest(form=form):
                self.assertEqual(self.offences_of("live/extra.hpp", form), [])

    def test_a_quoted_name_beside_the_file_is_read_before_the_root(self):
        # live/sub/app/setup.hpp lies in live/, so "app/setup.hpp" from live/sub/ names it, not app/.
        self.write("live/sub/app/setup.hpp", "#pragma once\n")
        self.assertEqual(self.offences_of("live/sub/extra.hpp", '#include "app/setup.hpp"'), [])
        self.assertEqual(len(self.offences_of("live/sub/extra.hpp", '#include <app/setup.hpp>')), 1)

    def test_a_folder_without_a_floor_is_named(self):
        self.write("newarea/x.hpp", "#pragma once\n")
        found = check_floors.offences(self.src)
        self.assertEqual(len(found), 1, found)
        self.assertIn("a folder with no floor", found[0])


class CoreAlgoFloors(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        lib = os.path.join(self.temp.name, "libs", "core-algo")
        self.src = os.path.join(lib, "src")
        self.public = os.path.join(lib, "include", "velmorrith", "core-algo")
        self.roots = [(self.src, ""), (os.path.join(lib, "include"), "velmorrith/core-algo/")]
        for tree, folder, name in ((self.src, "extract", "kit.hpp"), (self.public, "extract", "text.hpp"),
                                   (self.src, "policy/answer", "lists.hpp"), (self.public, "policy/answer", "words.hpp"),
                                   (self.public, "policy/answer", "lists.hpp"),
                                   (self.src, "policy/turn", "kit.hpp"), (self.public, "policy/turn", "records.hpp"),
                                   (self.public, "quiz", "coverage.hpp"), (self.src, "chunking", "chunker.cpp")):
            self.write(tree, os.path.join(folder, name), "#pragma once\n")

    def tearDown(self):
        self.temp.cleanup()

    def write(self, tree, relative, text):
        path = os.path.join(tree, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def assert_one(self, found, text):
        self.assertEqual(len(found), 1, found)
        self.assertIn(text, found[0])

    def offences_of(self, tree, relative, include):
        self.write(tree, relative, f"#pragma once\n{include}\n")
        return check_floors.offences(self.src, check_floors.CORE_ALGO_FLOORS, self.roots)

    def test_an_include_up_a_floor_is_caught_from_sources_and_public_headers(self):
        forms = [
            '#include "velmorrith/core-algo/policy/answer/words.hpp"',
            '#include <velmorrith/core-algo/policy/answer/words.hpp>',
            '#include "velmorrith/core-algo/policy/answer/not_written_yet.hpp"',
            '#include "policy/answer/lists.hpp"',
            '#include "../policy/answer/lists.hpp"',
            '#include "policy/answer/not_written_yet.hpp"',
        ]
        for tree, relative in ((self.src, "extract/extra.cpp"), (self.public, "extract/extra.hpp")):
            for form in forms:
                with self.subTest(form=form, file=relative):
                    found = self.offences_of(tree, relative, form)
                    self.assert_one(found, "extract/ (floor 1) includes policy/answer/ (floor 5)")
                    self.assertIn("extra.", found[0])
                    os.remove(os.path.join(tree, relative))

    def test_the_two_policy_folders_are_floors_of_their_own(self):
        found = self.offences_of(self.src, "policy/turn/extra.cpp",
                                 '#include "velmorrith/core-algo/policy/answer/words.hpp"')
        self.assert_one(found, "policy/turn/ (floor 4) includes policy/answer/ (floor 5)")
        found = self.offences_of(self.src, "policy/turn/extra.cpp", '#include "velmorrith/core-algo/quiz/coverage.hpp"')
        self.assert_one(found, "policy/turn/ (floor 4) includes quiz/ (floor 6)")

    def test_folders_on_one_floor_do_not_include_each_other(self):
        self.write(self.public, "keyterm/keyterm.hpp", "#pragma once\n")
        found = self.offences_of(self.src, "extract/extra.cpp", '#include "velmorrith/core-algo/keyterm/keyterm.hpp"')
        self.assert_one(found, "extract/ (floor 1) includes keyterm/ (floor 1)")

    def test_includes_down_a_floor_own_folder_and_other_libraries_pass(self):
        forms = [
            '#include "velmorrith/core-algo/extract/text.hpp"',
            '#include "velmorrith/core-algo/policy/turn/records.hpp"',
            '#include "policy/turn/kit.hpp"',
            '#include "extract/kit.hpp"',
            '#include "lists.hpp"',
            '#include "velmorrith/core-algo/policy/answer/words.hpp"',
            '#include "velmorrith/support/unicode.hpp"',
            '#include <vector>',
            '// #include "velmorrith/core-algo/quiz/coverage.hpp"',
        ]
        for form in forms:
            with self.subTest(form=form):
                self.assertEqual(self.offences_of(self.src, "policy/answer/extra.cpp", form), [])

    def test_a_folder_without_a_floor_is_named_in_either_tree(self):
        for tree in (self.src, self.public):
            with self.subTest(tree=tree):
                path = self.write(tree, "newarea/x.hpp", "#pragma once\n")
                found = check_floors.offences(self.src, check_floors.CORE_ALGO_FLOORS, self.roots)
                self.assert_one(found, "a folder with no floor")
                os.remove(path)
                os.rmdir(os.path.dirname(path))
        self.write(self.src, "policy/stray.cpp", "#pragma once\n")
        found = check_floors.offences(self.src, check_floors.CORE_ALGO_FLOORS, self.roots)
        self.assert_one(found, "a folder with no floor")

    def test_the_repository_trees_are_both_checked(self):
        self.assertEqual([name for name, _, _ in check_floors.TREES], ["apps/desktop/src", "libs/core-algo/src"])


if __name__ == "__main__":
    unittest.main()
