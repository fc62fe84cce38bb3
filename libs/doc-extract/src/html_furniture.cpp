/*
 * Decides from an element's name and attributes whether a page element is navigation, banner,
 * footer or contents list instead of prose. The text of a tag goes through read_attributes, whose
 * views classify then weighs in a fixed order: element name, role, heading classes, page-level
 * header or footer, navigation classes, contents classes. The first match wins, so moving a test
 * can change the result. No state is kept between calls; what came earlier in the page arrives in
 * the FurnitureContext.
 */
#include "html_furniture.hpp"

#include <array>

namespace velmorrith::html {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only ASCII letters change, whatever the locale; the bytes of multi-byte characters pass through
// untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// Calls `f` on each token of a space-separated list until it returns true.
template <typename F>
bool any_token(std::string_view list, F f) {
  std::size_t k = 0;
  while (k < list.size()) {
    while (k < list.size() && is_space(list[k])) ++k;
    const std::size_t start = k;
    while (k < list.size() && !is_space(list[k])) ++k;
    // Trailing white space ends the scan with k equal to start, so `f` is never handed an empty
    // token.
    if (k > start && f(list.substr(start, k - start))) return true;
  }
  return false;
}

// Whole tokens are compared, case included: "nav" is not found in "nav-panel" or "NAV".
bool has_token(std::string_view list, std::string_view token) {
  return any_token(list, [&](std::string_view t) { return t == token; });
}

// Class names that documentation generators (Sphinx, texinfo, DocBook, gtk-doc) give to their
// navigation bars and sidebars, and to their generated contents lists.
constexpr std::array<std::string_view, 6> NAVIGATION_CLASSES = {
    "sphinxsidebar", "related", "nav-panel", "navheader", "navfooter", "navigation",
};
constexpr std::array<std::string_view, 6> CONTENTS_CLASSES = {
    "toctree-wrapper", "toc", "shortcontents", "section-toc", "mini-toc", "element-contents",
};

template <std::size_t N>
bool has_any_token(std::string_view list, const std::array<std::string_view, N>& tokens) {
  return any_token(list, [&](std::string_view t) {
    for (auto c : tokens) {
      if (c == t) return true;
    }
    return false;
  });
}

// Roles of landmarks that are not the page's content, and the table-of-contents role.
constexpr std::array<std::string_view, 4> FURNITURE_ROLES = {"navigation", "banner", "contentinfo", "doc-toc"};

bool is_heading_name(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

}  // namespace

// Each round consumes at least one name character or an "=", so the loop ends on malformed text
// too. When an attribute is repeated, the last value stays. The views point into `s`, whose text
// must outlive the result.
TagAttributes read_attributes(std::string_view s) {
  TagAttributes out;
  std::size_t k = 0;
  const std::size_t n = s.size();
  while (k < n) {
    while (k < n && (is_space(s[k]) || s[k] == '/')) ++k;
    const std::size_t name_start = k;
    while (k < n && !is_space(s[k]) && s[k] != '=' && s[k] != '/') ++k;
    const std::string_view name = s.substr(name_start, k - name_start);
    while (k < n && is_space(s[k])) ++k;
    std::string_view value;
    if (k < n && s[k] == '=') {
      ++k;
      while (k < n && is_space(s[k])) ++k;
      if (k < n && (s[k] == '"' || s[k] == '\'')) {
        const char quote = s[k++];
        const std::size_t start = k;
        while (k < n && s[k] != quote) ++k;
        value = s.substr(start, k - start);
        // A quote that is never closed takes the rest of the text as its value; this test then
        // keeps k from passing n.
        if (k < n) ++k;
      } else {
        // A slash belongs to an unquoted value, though it ends a name: href=/a/b gives "/a/b".
        const std::size_t start = k;
        while (k < n && !is_space(s[k])) ++k;
        value = s.substr(start, k - start);
      }
    }
    if (equals_ignoring_case(name, "class")) out.class_list = value;
    else if (equals_ignoring_case(name, "id")) out.id = value;
    else if (equals_ignoring_case(name, "role")) out.role = value;
    else if (equals_ignoring_case(name, "href")) out.href = value;
  }
  return out;
}

bool may_be_furniture(std::string_view name) {
  static constexpr std::array<std::string_view, 11> NAMES = {"div",   "nav", "aside", "header", "footer", "section",
                                                             "table", "ul",  "ol",    "dl",     "details"};
  // Headings pass so that classify gets to see a generated contents heading.
  if (is_heading_name(name)) return true;
  for (auto n : NAMES) {
    if (n == name) return true;
  }
  return false;
}

Furniture classify(std::string_view name, const TagAttributes& a, FurnitureContext context) {
  if (name == "nav" || name == "aside") return Furniture::Block;
  const auto furniture_role = [](std::string_view role) {
    for (auto r : FURNITURE_ROLES) {
      if (equals_ignoring_case(role, r)) return true;
    }
    return false;
  };
  // Role tokens match in any case, unlike class names and ids.
  if (any_token(a.role, furniture_role)) return Furniture::Block;
  // Headings are settled here, so one with class "toc" or "header" stays content.
  if (is_heading_name(name)) {
    return has_token(a.class_list, "contents-heading") || has_token(a.class_list, "shortcontents-heading")
               ? Furniture::ContentsHeading
               : Furniture::None;
  }
  // A page's banner and footer; those of an article or section are part of its content.
  if (!context.in_sectioning) {
    if (name == "header" || name == "footer") return Furniture::Block;
    if (has_token(a.class_list, "header") || has_token(a.class_list, "footer") || a.id == "footer") {
      return Furniture::Block;
    }
  }
  // Tested before the contents classes: an element with both "nav" and "toc" is a Block, left out
  // whole, not a Contents that may end at a heading.
  if (has_token(a.class_list, "nav") || has_any_token(a.class_list, NAVIGATION_CLASSES)) return Furniture::Block;
  if (a.id == "toc" || a.id == "TableOfContents" || has_any_token(a.class_list, CONTENTS_CLASSES)) {
    return Furniture::Contents;
  }
  // "contents" alone also names the main body of some generators' pages; it is a contents
  // list only as docutils' topic or right after a contents heading.
  if (has_token(a.class_list, "contents") && (has_token(a.class_list, "topic") || context.after_contents_heading)) {
    return Furniture::Contents;
  }
  return Furniture::None;
}

bool is_contents_title(std::string_view line) {
  std::size_t k = 0;
  while (k < line.size() && line[k] == '#') ++k;
  line.remove_prefix(k);
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  // The colon goes after the outer spaces, so "## Contents: " becomes "Contents: ", then
  // "Contents:", then "Contents".
  if (line.ends_with(':')) line.remove_suffix(1);
  for (std::string_view title : {"contents", "table of contents", "index", "on this page"}) {
    // The whole remainder must match, so "Contents of the box" is kept as prose.
    if (equals_ignoring_case(line, title)) return true;
  }
  return false;
}

}  // namespace velmorrith::html
