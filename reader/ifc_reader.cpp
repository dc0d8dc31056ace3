/*
 * Pulls searchable text out of an IFC model stored as STEP text. It reads the header's FILE_NAME
 * and FILE_DESCRIPTION strings, then the string arguments of project, site, building, storey,
 * postal address and organisation entities. Statements are found by plain text search, not parsed.
 * string_arguments collects the quoted literals after a statement's opening parenthesis, up to its
 * ';', and decode_step_string turns each literal's escapes into UTF-8. Each string becomes a line
 * of its own in the Extracted result, and a few also fill the title, author and created fields.
 */
#include "reader/ifc_reader.h"

#include <charconv>
#include <vector>

#include "reader/text_file.h"

namespace corvina::reader {
namespace {

// Writes one code point as one to three UTF-8 bytes, so only values below 0x10000 are covered; the
// callers never pass more than four hex digits. Example: 0xE9 is below 0x800, giving 0xC3 (0xC0 |
// 0x03) and then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The string literals among the arguments of the statement starting at `start` (just after
// its opening parenthesis), up to its closing ';'.
std::vector<std::string> string_arguments(std::string_view text, std::size_t start) {
  std::vector<std::string> strings;
  std::size_t i = start;
  while (i < text.size() && text[i] != ';') {
    if (text[i] != '\'') {
      ++i;
      continue;
    }
    // A doubled quote is an escaped quote and does not end the literal. An unterminated literal
    // runs to the end of the text. Because literals are skipped whole, a ';' inside one does not
    // end the statement.
    std::size_t end = i + 1;
    while (end < text.size()) {
      if (text[end] == '\'') {
        if (end + 1 < text.size() && text[end + 1] == '\'') {
          end += 2;
          continue;
        }
        break;
      }
      ++end;
    }
    strings.push_back(decode_step_string(text.substr(i + 1, end - i - 1)));
    i = end + 1;
  }
  return strings;
}

}  // namespace

std::string decode_step_string(std::string_view literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\'' && i + 1 < literal.size() && literal[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else if (literal.substr(i).starts_with("\\X2\\")) {
      std::size_t j = i + 4;
      // Reads four hex digits per unit until the next backslash, and stops early if fewer than
      // four characters remain.
      while (j + 4 <= literal.size() && literal[j] != '\\') {
        unsigned unit = 0;
        std::from_chars(literal.data() + j, literal.data() + j + 4, unit, 16);
        append_utf8(out, unit);
        j += 4;
      }
      // After a closing "\X0\", i lands on its last backslash, and the loop's ++i steps past it.
      i = literal.substr(j).starts_with("\\X0\\") ? j + 3 : j;
    } else if (literal.substr(i).starts_with("\\X\\") && i + 5 <= literal.size()) {
      unsigned byte = 0;
      std::from_chars(literal.data() + i + 3, literal.data() + i + 5, byte, 16);
      append_utf8(out, byte);
      i += 4;
    } else if (literal.substr(i).starts_with("\\S\\") && i + 3 < literal.size()) {
      // The character after "\S\" is shifted up by 128: 'a' (0x61) becomes code point 0xE1.
      append_utf8(out, static_cast<unsigned char>(literal[i + 3]) + 128u);
      i += 3;
    } else {
      out += literal[i];
    }
  }
  return out;
}

Extraction read_ifc(const std::string& path) {
  // Files larger than 512 MiB (512 << 20 bytes) are refused through read_file_bytes' limit.
  auto bytes = read_file_bytes(path, 512u << 20);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(*bytes);
  if (!text.substr(0, 64).starts_with("ISO-10303-21")) {
    return std::unexpected(std::string("not an IFC model in STEP text form"));
  }
  Extracted out;
  if (const auto at = text.find("FILE_NAME("); at != std::string_view::npos) {
    const auto values = string_arguments(text, at + 10);
    // name, time stamp, authors…, organisations…, preprocessor, originating system, authorisation
    if (!values.empty()) {
      out.add(values[0]);
      out.end_line();
    }
    if (values.size() > 1) set_if_present(out.created, values[1]);
    if (values.size() > 2) set_if_present(out.author, values[2]);
    // values[1] only fills created. Every string from index 2 on is added as text, including the
    // one also used as author.
    for (std::size_t k = 2; k < values.size(); ++k) {
      out.add(values[k]);
      out.end_line();
    }
  }
  if (const auto at = text.find("FILE_DESCRIPTION("); at != std::string_view::npos) {
    for (const auto& value : string_arguments(text, at + 17)) {
      out.add(value);
      out.end_line();
    }
  }
  // Each entity's strings but its first (the GlobalId): name, description, object type, long
  // name, and for a site or building its address lines.
  for (std::string_view entity : {"IFCPROJECT(", "IFCSITE(", "IFCBUILDING(", "IFCBUILDINGSTOREY(",
                                  "IFCPOSTALADDRESS(", "IFCORGANIZATION("}) {
    std::size_t from = 0;
    int found = 0;
    // Reads at most 50 matches of each keyword. The search for every entity stops once the result
    // is full; a rejected match does not count toward the 50.
    while (found < 50 && !out.full()) {
      const auto at = text.find(entity, from);
      if (at == std::string_view::npos) break;
      from = at + entity.size();
      // The whole keyword only: "=IFCSITE(" and not "=IFCSITEX(" (the '(' sees to the end).
      if (at > 0 && text[at - 1] != '=' && text[at - 1] != ' ') continue;
      ++found;
      const auto values = string_arguments(text, from);
      const bool has_guid = entity != "IFCPOSTALADDRESS(" && entity != "IFCORGANIZATION(";
      // Postal addresses and organisations have no GlobalId, so their strings start at index 0.
      // For the others, index 0 is skipped and index 1 (the project's name) becomes the title.
      for (std::size_t k = has_guid ? 1 : 0; k < values.size(); ++k) {
        if (entity == "IFCPROJECT(" && k == 1) set_if_present(out.title, values[k]);
        out.add(values[k]);
        out.end_line();
      }
    }
  }
  return out;
}

}  // namespace corvina::reader
