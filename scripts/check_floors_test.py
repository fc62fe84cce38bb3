#!/usr/bin/env python3
"""Self-test of check_floors.py: an include that runs up a floor is caught in every form it can be
written in, and the includes that run down (or leave apps/desktop/src) are let through.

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


if __name__ == "__main__":
    unittest.main()
