#!/usr/bin/env python3
"""Self-test of check_error_maps.py: every form of a hand-written map is counted, the one-line
forms and test code are not, and a count over the limit fails.

  python3 scripts/check_error_maps_test.py   (run by `make test` beside the check)
"""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_error_maps  # noqa: E402


class ErrorMaps(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.temp.cleanup()

    def write(self, relative, lines):
        path = os.path.join(self.temp.name, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def test_each_form_of_a_map_is_counted_with_its_place(self):
        forms = [
            "  if (!x) return std::unexpected(x.error());",
            "  if (!x) return std::unexpected(std::move(x.error()));",
            "  if (auto r = f(); !r) return std::unexpected(r.error().message());",
            "    return std::unexpected(r.error().text());",
            "    return std::unexpected(r.error().to_string());",
            "    return std::unexpected(r.error().message);",
            "    return std::unexpected(p->error());",
            "    return std::unexpected(r.error().display());",
            "    return std::unexpected(r.error().what());",
            "    return std::unexpected(spec_.width.error());",
            "    return std::unexpected(spec_->width.error().to_string());",
            "    return std::unexpected{r.error()};",
            "    return std::unexpected{std::move(r.error())};",
            "    return std::unexpected(\n        r.error());",
            "    return std::unexpected<Error>(r.error());",
            "    return std::unexpected(std::move(r).error());",
            "    return std::unexpected(std::move(r.error().text));",
            "    return std::unexpected(r.error()) ;",
            "    return {std::unexpect, r.error()};",
            "    return std::expected<int, Error>(std::unexpect, std::move(r).error().message());",
        ]
        self.write("libs/x/src/a.cpp", forms)
        found = check_error_maps.maps(self.temp.name)
        self.assertEqual(len(found), len(forms), found)
        self.assertTrue(found[0].startswith(os.path.join("libs", "x", "src", "a.cpp") + ":1:"), found[0])

    def test_one_line_passes_new_errors_and_tests_are_not_counted(self):
        self.write("apps/desktop/src/a.cpp", [
            "  VEL_TRY(x, support::as_text);",
            "  VEL_ASSIGN_OR_RETURN(auto v, f());",
            '  return std::unexpected(std::string("no such folder"));',
            "  return std::unexpected(Error::unreadable(found.error().message));",
            "  return std::unexpected(error_of(x.error()));",
            "  return std::unexpected{Error::unreadable(x.error().display())};",
            "  return std::unexpected(x.error().display() + \" (at start)\");",
            "  // we return early here",
            "  return std::unexpected(Error::of(std::move(x).error()));",
            "  return {std::unexpect, Error::of(x.error())};",
        ])
        self.write("apps/desktop/tests/a_test.cpp", ["  if (!x) return std::unexpected(x.error());"])
        self.write("libs/x/testing/fake.hpp", ["  if (!x) return std::unexpected(x.error());"])
        self.assertEqual(check_error_maps.maps(self.temp.name), [])

    def test_a_count_over_the_limit_fails_and_names_every_map(self):
        self.write("libs/x/src/a.cpp", ["  if (!x) return std::unexpected(x.error());"] * (check_error_maps.LIMIT + 1))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = check_error_maps.main_for(self.temp.name)
        self.assertEqual(status, 1)
        self.assertIn(f"more than the {check_error_maps.LIMIT} allowed", out.getvalue())
        self.assertEqual(out.getvalue().count("a.cpp:"), check_error_maps.LIMIT + 1)


if __name__ == "__main__":
    unittest.main()
