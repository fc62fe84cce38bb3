#pragma once
// What of a web page is its furniture rather than its content: the navigation bars, page
// banners and footers, sidebars and the generated tables of contents of documentation tools.
// The HTML reader leaves these out so that a page's menu or contents list is never indexed as
// if it were the page's prose. Pure functions over a tag's text; nothing here allocates.

#include <string_view>

namespace velmorrith::html {

// The attributes the reader looks at, as views into the tag's text (empty when absent).
// Values are taken as written: quotes removed, references not decoded.
struct TagAttributes {
  std::string_view class_list;
  std::string_view id;
  std::string_view role;
  std::string_view href;
};

// Reads the attributes of a tag from its text after the tag name (up to, not including, the
// closing ">"). Linear in the text's length; never fails on malformed attributes.
TagAttributes read_attributes(std::string_view after_name);

// Whether an element of this (lower-cased) name can hold furniture that is left out whole. Only
// elements whose end tag is always written qualify, so that leaving one out cannot swallow
// the rest of a page that omits optional end tags.
bool may_be_furniture(std::string_view name);

// Where an element starts, as the reader knows it.
struct FurnitureContext {
  // Inside an open "article", "section" or "main": a header or footer there belongs to that
  // part of the content, not to the page.
  bool in_sectioning = false;
  // A generated "Table of Contents" heading was left out and no text came after it, so a
  // following "contents" block is that table.
  bool after_contents_heading = false;
};

enum class Furniture {
  None,
  Block,            // leave the element out
  // A generated contents list: left out up to its end, or up to the first heading that is not
  // itself a contents title, since some generators write a single-page book's whole text inside
  // the block that would otherwise hold its contents.
  Contents,
  ContentsHeading,  // leave the heading out; a "contents" block may follow
};

// Whether the element that opens here is furniture. `name` is lower-cased and passed
// may_be_furniture.
Furniture classify(std::string_view name, const TagAttributes& attributes, FurnitureContext context);

// Whether a line of text, with any heading marker, only titles a table of contents:
// "Contents", "Table of Contents", "Index" or "On this page", in any case, with or without a
// final colon.
bool is_contents_title(std::string_view line);

}  // namespace velmorrith::html
