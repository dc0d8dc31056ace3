#pragma once
// The text of an XML part (Office Open XML, OpenDocument), walked without recursion. Parsed by
// pugixml, which neither loads external entities nor expands declared ones: a DOCTYPE is
// skipped, and only the five predefined and numeric character references are replaced, so a
// "billion laughs" file stays as small as it is.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "reader/extracted.h"

namespace corvina::reader {

// Element local names (the part after the prefix) and what they mean for the text.
struct XmlTextRules {
  std::vector<std::string_view> lines;  // each starts on a line of its own (paragraphs, rows)
  std::vector<std::string_view> tabs;   // a tab (cells, tab stops)
  std::vector<std::string_view> pages;  // a page break before each (slides, sheets)
  std::vector<std::string_view> skipped;  // their content is left out (field codes)
  std::vector<std::string_view> texts;  // when given, only text inside these counts
};

// Appends the text of `xml` under `rules`; fails when it is not well-formed XML.
std::expected<void, std::string> add_xml_text(std::string_view xml, const XmlTextRules& rules,
                                              Extracted& out, std::string_view part_name);

// The text of the first element with one of the local names, empty when none.
std::string first_element_text(std::string_view xml, std::initializer_list<std::string_view> names);
// The value of attribute `attribute` (local name) of every element with local name `element`.
std::vector<std::string> attribute_values(std::string_view xml, std::string_view element,
                                          std::string_view attribute);

std::string_view local_name(std::string_view name);

}  // namespace corvina::reader
