/*
 * Parses an XML part with pugixml and walks the tree through pugixml's traverse callbacks in three
 * ways. add_xml_text turns elements into line, tab and page breaks under XmlTextRules and appends
 * text to an Extracted. first_element_text stops at the first matching element that has text.
 * attribute_values gathers every matching attribute. Each call parses its own copy of the tree,
 * and names are compared by local name, so prefixes never matter. A part that does not parse is an
 * error for add_xml_text and an empty result for the other two.
 */
#include "reader/xml_text.h"

#include <algorithm>
#include <pugixml.hpp>

namespace corvina::reader {
namespace {

constexpr unsigned kParseOptions = pugi::parse_default;  // no parse_doctype: DTDs are skipped

// encoding_auto lets pugixml pick the encoding from a byte order mark or the declaration; the
// parse result converts to true only on success.
bool parse(pugi::xml_document& document, std::string_view xml) {
  return static_cast<bool>(document.load_buffer(xml.data(), xml.size(), kParseOptions,
                                                pugi::encoding_auto));
}

bool among(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class TextWalker : public pugi::xml_tree_walker {
 public:
  TextWalker(const XmlTextRules& rules, Extracted& out) : rules_(rules), out_(out) {}

  // The walk is in document order and reports each node's depth. skip_below_ holds the level of a
  // skipped element, and every deeper node is passed over until one at that level or above comes.
  // text_levels_ holds the levels of open text elements; reaching a node at or above one means
  // that element has closed. Example with texts {"t"} on <p><t>a</t><x>b</x></p>: t at depth 1 is
  // pushed, "a" is added, x at depth 1 pops it, and "b" is dropped.
  bool for_each(pugi::xml_node& node) override {
    const int level = depth();
    // Returning false ends the traverse once Extracted reports it is full.
    if (skip_below_ >= 0 && level > skip_below_) return !out_.full();
    skip_below_ = -1;
    while (!text_levels_.empty() && text_levels_.back() >= level) text_levels_.pop_back();
    if (node.type() == pugi::node_element) {
      const std::string_view name = local_name(node.name());
      if (among(rules_.skipped, name)) {
        skip_below_ = level;
      } else if (among(rules_.pages, name)) {
        out_.page_break();
      } else if (among(rules_.lines, name)) {
        out_.end_line();
      } else if (among(rules_.tabs, name)) {
        // A tab only separates text already on the line; it is not added at the start of a line or
        // right after a page break.
        if (!out_.text.empty() && out_.text.back() != '\n' && out_.text.back() != kPageBreak) {
          out_.add("\t");
        }
      }
      // This check is apart from the chain above, so one element can both end a line and count as
      // text.
      if (among(rules_.texts, name)) text_levels_.push_back(level);
    } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      // With no text elements named, every character data node counts.
      if (rules_.texts.empty() || !text_levels_.empty()) out_.add(node.value());
    }
    return !out_.full();
  }

 private:
  const XmlTextRules& rules_;
  Extracted& out_;
  int skip_below_ = -1;
  std::vector<int> text_levels_;
};

}  // namespace

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  // Everything after the first colon: "w:p" gives "p"; a name with no colon is returned whole.
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::expected<void, std::string> add_xml_text(std::string_view xml, const XmlTextRules& rules,
                                              Extracted& out, std::string_view part_name) {
  pugi::xml_document document;
  if (!parse(document, xml)) {
    return std::unexpected("the part " + std::string(part_name) + " is not well-formed XML");
  }
  TextWalker walker(rules, out);
  document.traverse(walker);
  // Ends the part's last line so the text of the next part does not run into it.
  out.end_line();
  return {};
}

std::string first_element_text(std::string_view xml,
                               std::initializer_list<std::string_view> names) {
  pugi::xml_document document;
  if (!parse(document, xml)) return {};
  struct Finder : pugi::xml_tree_walker {
    std::initializer_list<std::string_view> names;
    std::string found;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element) return true;
      const auto name = local_name(node.name());
      if (std::find(names.begin(), names.end(), name) == names.end()) return true;
      // The element's first character data child; an element with none gives an empty string.
      found = node.text().get();
      // A matching element with empty text lets the walk go on to the next match.
      return found.empty();
    }
  } finder;
  finder.names = names;
  document.traverse(finder);
  return finder.found;
}

std::vector<std::string> attribute_values(std::string_view xml, std::string_view element,
                                          std::string_view attribute) {
  pugi::xml_document document;
  std::vector<std::string> values;
  if (!parse(document, xml)) return values;
  struct Collector : pugi::xml_tree_walker {
    std::string_view element, attribute;
    std::vector<std::string>* values;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element || local_name(node.name()) != element) return true;
      for (pugi::xml_attribute a : node.attributes()) {
        if (local_name(a.name()) == attribute) values->emplace_back(a.value());
      }
      return true;
    }
  } collector;
  collector.element = element;
  collector.attribute = attribute;
  collector.values = &values;
  document.traverse(collector);
  return values;
}

}  // namespace corvina::reader
