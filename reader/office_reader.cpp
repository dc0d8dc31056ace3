/*
 * Reads Office Open XML (Word, Excel, PowerPoint) and OpenDocument files, both of which are zip
 * archives of XML members. ZipArchive supplies member names and contents. add_xml_text appends an
 * XML member's text to Extracted under XmlTextRules that name which elements end lines, add tabs,
 * start pages, are skipped or carry text. Core properties are read first, then the extension picks
 * a reader. Each reader walks its members in a fixed order: main content, then secondary parts
 * such as headers, notes or comments, whose damage is ignored. The workbook and presentation
 * readers return early once the result is full.
 */
#include "reader/office_reader.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <pugixml.hpp>

#include "reader/xml_text.h"
#include "reader/zip_archive.h"

namespace corvina::reader {
namespace {

using Step = std::expected<void, std::string>;

// The number in a member name such as "ppt/slides/slide12.xml" (0 when none), so that slide 10
// comes after slide 9.
long member_number(std::string_view name) {
  // Digits are taken from just before the last dot. Example: "ppt/slides/slide12.xml" gives 12. A
  // name without trailing digits yields an empty range, and from_chars leaves the number at 0.
  const auto dot = name.rfind('.');
  auto end = dot == std::string_view::npos ? name.size() : dot;
  auto start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  long number = 0;
  std::from_chars(name.data() + start, name.data() + end, number);
  return number;
}

// Members under `prefix` whose name ends in ".xml", in their number's order.
std::vector<std::string> numbered_members(const ZipArchive& archive, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& name : archive.names()) {
    // The '/' test keeps direct children of the prefix's directory only, so nested members such as
    // relationship files are left out.
    if (name.starts_with(prefix) && name.ends_with(".xml") &&
        name.find('/', prefix.size()) == std::string::npos) {
      found.push_back(name);
    }
  }
  // The sort is stable, so names with the same number keep the archive's order.
  std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return member_number(a) < member_number(b);
  });
  return found;
}

Step add_member(ZipArchive& archive, const std::string& name, const XmlTextRules& rules,
                Extracted& out) {
  auto xml = archive.read(name);
  if (!xml) return std::unexpected(xml.error());
  // Fails when the member cannot be read; otherwise returns whatever add_xml_text reports for it.
  return add_xml_text(*xml, rules, out, name);
}

void read_core_properties(ZipArchive& archive, Extracted& out) {
  // A core part that cannot be read leaves all five fields unset and does not fail the document.
  if (archive.has("docProps/core.xml")) {
    if (auto core = archive.read("docProps/core.xml")) {
      set_if_present(out.title, first_element_text(*core, {"title"}));
      set_if_present(out.author, first_element_text(*core, {"creator"}));
      set_if_present(out.subject, first_element_text(*core, {"subject"}));
      set_if_present(out.created, first_element_text(*core, {"created"}));
      set_if_present(out.modified, first_element_text(*core, {"modified"}));
    }
  }
}

std::optional<std::int64_t> count_from(std::string_view text) {
  std::int64_t value = 0;
  // Only the leading digits count, so "12 pages" gives 12; empty or non-numeric text gives no
  // value.
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || text.empty()) return std::nullopt;
  return value;
}

Extraction read_word(ZipArchive& archive, Extracted out) {
  // Field instructions are skipped so that field codes do not show up as text.
  const XmlTextRules rules{.lines = {"p", "br", "cr"},
                          .tabs = {"tab"},
                          .pages = {},
                          .skipped = {"instrText", "delInstrText"},
                          .texts = {}};
  // Only the main document is required; its failure fails the whole file.
  if (auto body = add_member(archive, "word/document.xml", rules, out); !body) {
    return std::unexpected(body.error());
  }
  // Headers, footers, notes and comments follow the body; a damaged one is passed over.
  for (std::string_view prefix : {"word/header", "word/footer"}) {
    for (const std::string& name : archive.names()) {
      // Headers and footers follow the archive's own order, not numeric order.
      if (name.starts_with(prefix) && name.ends_with(".xml")) (void)add_member(archive, name, rules, out);
    }
  }
  for (const char* name : {"word/footnotes.xml", "word/endnotes.xml", "word/comments.xml"}) {
    if (archive.has(name)) (void)add_member(archive, name, rules, out);
  }
  if (archive.has("docProps/app.xml")) {
    if (auto app = archive.read("docProps/app.xml")) {
      // Overwrites pages even when Pages is missing, which leaves it empty.
      out.pages = count_from(first_element_text(*app, {"Pages"}));
    }
  }
  return out;
}

// The text of a shared string or inline string: its runs' text, without phonetic guides.
std::string string_item_text(const pugi::xml_node& item) {
  std::string text;
  // Only direct "t" children and the "t" children of runs are read. Other children, such as
  // phonetic guides, contribute nothing.
  for (pugi::xml_node node : item.children()) {
    const auto name = local_name(node.name());
    if (name == "t") {
      text += node.text().get();
    } else if (name == "r") {
      for (pugi::xml_node part : node.children()) {
        if (local_name(part.name()) == "t") text += part.text().get();
      }
    }
  }
  return text;
}

// Returns an empty node when nothing matches. In pugixml, iterating or reading text from an empty
// node yields nothing, which the callers rely on.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (local_name(child.name()) == name) return child;
  }
  return {};
}

Extraction read_workbook(ZipArchive& archive, Extracted out) {
  std::vector<std::string> shared;
  if (archive.has("xl/sharedStrings.xml")) {
    // Shared strings are needed to resolve cell indices, so an unreadable or malformed strings
    // part fails the workbook.
    auto xml = archive.read("xl/sharedStrings.xml");
    if (!xml) return std::unexpected(xml.error());
    pugi::xml_document document;
    if (!document.load_buffer(xml->data(), xml->size())) {
      return std::unexpected("the part xl/sharedStrings.xml is not well-formed XML");
    }
    for (pugi::xml_node item : document.document_element().children()) {
      if (local_name(item.name()) == "si") shared.push_back(string_item_text(item));
    }
  }
  // Sheet names and their parts, through the workbook's relationships.
  auto workbook = archive.read("xl/workbook.xml");
  if (!workbook) return std::unexpected(workbook.error());
  std::map<std::string, std::string> targets;
  if (archive.has("xl/_rels/workbook.xml.rels")) {
    if (auto rels = archive.read("xl/_rels/workbook.xml.rels")) {
      pugi::xml_document document;
      if (document.load_buffer(rels->data(), rels->size())) {
        for (pugi::xml_node rel : document.document_element().children()) {
          std::string target = rel.attribute("Target").value();
          // Targets are relative to xl/ unless they start with '/'. Example:
          // "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", and
          // "/xl/worksheets/sheet2.xml" becomes "xl/worksheets/sheet2.xml".
          if (target.starts_with("/")) target.erase(0, 1);
          else target = "xl/" + target;
          targets[rel.attribute("Id").value()] = target;
        }
      }
    }
  }
  pugi::xml_document book;
  if (!book.load_buffer(workbook->data(), workbook->size())) {
    return std::unexpected("the part xl/workbook.xml is not well-formed XML");
  }
  std::vector<std::pair<std::string, std::string>> sheets;  // name, member
  const pugi::xml_node sheet_list = child_named(book.document_element(), "sheets");
  for (pugi::xml_node sheet : sheet_list.children()) {
    std::string relation;
    // The relationship id is matched by local name, so any namespace prefix on the attribute is
    // accepted.
    for (pugi::xml_attribute a : sheet.attributes()) {
      if (local_name(a.name()) == "id") relation = a.value();
    }
    const auto target = targets.find(relation);
    // A sheet with no known relationship keeps an empty member. Only its name is then written.
    sheets.emplace_back(sheet.attribute("name").value(),
                        target != targets.end() ? target->second : std::string());
  }
  // Each sheet counts as one page, whether or not its data is readable.
  out.pages = static_cast<std::int64_t>(sheets.size());
  for (const auto& [name, member] : sheets) {
    out.page_break();
    out.add(name);
    out.end_line();
    // A sheet whose member is missing or malformed gets only its name. A member that exists but
    // cannot be read fails the whole workbook.
    if (member.empty() || !archive.has(member)) continue;
    auto xml = archive.read(member);
    if (!xml) return std::unexpected(xml.error());
    pugi::xml_document document;
    if (!document.load_buffer(xml->data(), xml->size())) continue;
    const pugi::xml_node data = child_named(document.document_element(), "sheetData");
    for (pugi::xml_node row : data.children()) {
      bool first = true;
      for (pugi::xml_node cell : row.children()) {
        if (local_name(cell.name()) != "c") continue;
        const std::string_view type = cell.attribute("t").value();
        std::string value;
        if (type == "inlineStr") {
          value = string_item_text(child_named(cell, "is"));
        } else {
          value = child_named(cell, "v").text().get();
          // A shared-string cell stores an index. Example: a v of "3" becomes shared[3]. An index
          // that does not parse or is out of range gives an empty value.
          if (type == "s") {
            std::size_t index = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), index);
            value = parsed.ec == std::errc() && index < shared.size() ? shared[index] : "";
          }
        }
        // Empty cells are dropped without a tab, so values move left and lose their column
        // position.
        if (value.empty()) continue;
        if (!first) out.add("\t");
        out.add(value);
        first = false;
      }
      out.end_line();
      // Returning here also skips the comments that would otherwise follow the sheets.
      if (out.full()) return out;
    }
  }
  const XmlTextRules comments{.lines = {"comment", "p"}, .tabs = {}, .pages = {}, .skipped = {},
                              .texts = {"t"}};
  for (const std::string& name : archive.names()) {
    if (name.starts_with("xl/comments") && name.ends_with(".xml")) {
      (void)add_member(archive, name, comments, out);
    }
  }
  return out;
}

Extraction read_presentation(ZipArchive& archive, Extracted out) {
  const XmlTextRules rules{.lines = {"p"}, .tabs = {}, .pages = {}, .skipped = {}, .texts = {"t"}};
  // Slides come in numeric order, so slide10 follows slide9 rather than slide1.
  const auto slides = numbered_members(archive, "ppt/slides/slide");
  out.pages = static_cast<std::int64_t>(slides.size());
  for (const std::string& slide : slides) {
    out.page_break();
    // A slide that fails to read fails the presentation; notes and comments that fail are ignored.
    if (auto read = add_member(archive, slide, rules, out); !read) return std::unexpected(read.error());
    // Notes are found by number. Example: "ppt/slides/slide12.xml" pairs with
    // "ppt/notesSlides/notesSlide12.xml".
    const std::string notes =
        "ppt/notesSlides/notesSlide" + std::to_string(member_number(slide)) + ".xml";
    if (archive.has(notes)) (void)add_member(archive, notes, rules, out);
    if (out.full()) return out;
  }
  const XmlTextRules comments{.lines = {"cm", "p"}, .tabs = {}, .pages = {}, .skipped = {},
                              .texts = {"text", "t"}};
  for (const std::string& name : archive.names()) {
    if (name.starts_with("ppt/comments/") && name.ends_with(".xml")) {
      (void)add_member(archive, name, comments, out);
    }
  }
  return out;
}

}  // namespace

Extraction read_office_open_xml(const std::string& path, std::string_view extension) {
  auto archive = ZipArchive::open(path);
  if (!archive) return std::unexpected(archive.error());
  Extracted out;
  read_core_properties(*archive, out);
  // Extensions starting with "doc" or "dot" go to Word and those starting with "xl" go to Excel.
  // Every other extension is read as a presentation.
  if (extension.starts_with("doc") || extension.starts_with("dot")) {
    return read_word(*archive, std::move(out));
  }
  if (extension.starts_with("xl")) return read_workbook(*archive, std::move(out));
  return read_presentation(*archive, std::move(out));
}

Extraction read_open_document(const std::string& path, std::string_view extension) {
  auto archive = ZipArchive::open(path);
  if (!archive) return std::unexpected(archive.error());
  Extracted out;
  if (archive->has("meta.xml")) {
    if (auto meta = archive->read("meta.xml")) {
      set_if_present(out.title, first_element_text(*meta, {"title"}));
      set_if_present(out.author, first_element_text(*meta, {"initial-creator"}));
      // The initial creator is preferred; the last editor is used only when it is absent.
      if (!out.author) set_if_present(out.author, first_element_text(*meta, {"creator"}));
      set_if_present(out.subject, first_element_text(*meta, {"subject"}));
      set_if_present(out.created, first_element_text(*meta, {"creation-date"}));
      set_if_present(out.modified, first_element_text(*meta, {"date"}));
      // Only the first page-count found is used.
      const auto counts = attribute_values(*meta, "document-statistic", "page-count");
      if (!counts.empty()) out.pages = count_from(counts.front());
    }
  }
  const bool spreadsheet = extension == "ods" || extension == "ots";
  const bool presentation = extension == "odp" || extension == "otp";
  XmlTextRules rules{.lines = {"p", "h", "line-break", "list-item"},
                     .tabs = {"tab", "s", "table-cell"},
                     .pages = {},
                     .skipped = {"tracked-changes"},
                     .texts = {}};
  if (spreadsheet) rules.pages = {"table"};
  if (presentation) rules.pages = {"page"};
  auto content = archive->read("content.xml");
  if (!content) return std::unexpected(content.error());
  // Sheet or slide names are counted from content.xml. The count fills pages only when meta.xml
  // gave none, and spreadsheets also list their sheet names before the content.
  if (spreadsheet || presentation) {
    const auto names = attribute_values(*content, spreadsheet ? "table" : "page", "name");
    if (!out.pages) out.pages = static_cast<std::int64_t>(names.size());
    if (spreadsheet) {
      for (const std::string& name : names) {
        out.add(name);
        out.end_line();
      }
    }
  }
  // content.xml is required, so both its reading and its text extraction can fail the document.
  if (auto read = add_xml_text(*content, rules, out, "content.xml"); !read) {
    return std::unexpected(read.error());
  }
  if (archive->has("styles.xml")) {
    if (auto styles = archive->read("styles.xml")) {
      // Styles reuse the content rules with page breaks removed and header and footer elements as
      // the text sources. Any failure there is ignored.
      XmlTextRules margins = rules;
      margins.pages = {};
      margins.texts = {"header", "footer", "header-left", "footer-left", "header-first",
                       "footer-first"};
      (void)add_xml_text(*styles, margins, out, "styles.xml");
    }
  }
  return out;
}

}  // namespace corvina::reader
