/*
 * Extracts the searchable text of a DXF drawing in text form. read_dxf walks the file as pairs of
 * lines, a group code and its value, and gathers the codes of the entity in hand. On each code 0,
 * which starts the next entity, finish writes the finished one's text. Layer names from the TABLES
 * section and non-anonymous block names are kept in sorted sets and appended after the drawing
 * text. MTEXT goes through plain_mtext and then control_codes; the other text entities go through
 * control_codes only. Reading stops when the buffer is full or a group code does not parse.
 */
#include "reader/dxf_reader.h"

#include <charconv>
#include <set>

#include "reader/text_file.h"

namespace corvina::reader {
namespace {

// Dropping '\r' makes CRLF files read like LF ones. Dropping leading blanks matters because
// from_chars rejects a leading space in a code line.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// %%c, %%d and %%p are the diameter, degree and plus-minus signs; %%u and %%o toggle under- and
// overlining and carry no text.
std::string control_codes(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && value[i + 1] == '%') {
      // "| 0x20" folds the letter to lower case, so "%%C" and "%%c" both give the diameter sign.
      // An unknown letter leaves the '%' to be copied.
      switch (value[i + 2] | 0x20) {
        case 'c': out += "\xC3\x98"; i += 2; continue;
        case 'd': out += "\xC2\xB0"; i += 2; continue;
        case 'p': out += "\xC2\xB1"; i += 2; continue;
        case 'u': case 'o': case 'k': i += 2; continue;
        default: break;
      }
    }
    out += value[i];
  }
  return out;
}

// The codes of the one entity being read, cleared by finish after each entity.
struct Entity {
  std::string type;
  std::string tag;        // code 2
  std::string value;      // code 1
  std::string chunks;     // code 3 (MTEXT continuation, ATTDEF prompt)
};

}  // namespace

std::string plain_mtext(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Bare braces only group formatting. Literal braces arrive escaped and are handled by the
    // "\\{" case.
    if (c == '{' || c == '}') continue;
    // A backslash as the last character is copied as it stands.
    if (c != '\\' || i + 1 >= value.size()) {
      out += c;
      continue;
    }
    const char code = value[++i];
    switch (code) {
      case 'P': case 'X': out += '\n'; break;
      case '~': out += ' '; break;
      case '\\': case '{': case '}': out += code; break;
      case 'L': case 'l': case 'O': case 'o': case 'K': case 'k': break;
      // "\S1/2;" and "\S1^2;" both give "1/2", and i jumps to the ';'. Without a ';' the rest of
      // the value is consumed.
      case 'S': {  // stacked fraction "\S1/2;" or "\S1^2;": its parts, with a slash
        const auto end = value.find(';', i);
        const std::string_view stacked = value.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
        for (char s : stacked) out += (s == '^' || s == '#') ? '/' : s;
        i = end == std::string_view::npos ? value.size() : end;
        break;
      }
      case 'U': {  // \U+00B0
        // Needs "+" and four more characters. from_chars reads up to four hex digits, and the code
        // point is written as UTF-8 of up to three bytes: "\U+00B0" gives 0xB0, written as C2 B0.
        // i is then set to the last digit read, so the loop's increment resumes after it.
        if (i + 5 < value.size() && value[i + 1] == '+') {
          unsigned code_point = 0;
          const auto parsed = std::from_chars(value.data() + i + 2, value.data() + std::min(value.size(), i + 6), code_point, 16);
          if (parsed.ec == std::errc()) {
            if (code_point < 0x80) {
              out += static_cast<char>(code_point);
            } else if (code_point < 0x800) {
              out += static_cast<char>(0xC0 | (code_point >> 6));
              out += static_cast<char>(0x80 | (code_point & 0x3F));
            } else {
              out += static_cast<char>(0xE0 | (code_point >> 12));
              out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
              out += static_cast<char>(0x80 | (code_point & 0x3F));
            }
            i = static_cast<std::size_t>(parsed.ptr - value.data()) - 1;
          }
        }
        break;
      }
      // Codes that take an argument are skipped up to their ';', and so are unknown codes. Without
      // a ';' the rest of the value is dropped.
      default: {  // \fArial|b0;  \H2.5x;  \C1;  \A1;  \W0.8;  \Q15;  \T1.2;  \p...;
        const auto end = value.find(';', i);
        i = end == std::string_view::npos ? value.size() : end;
        break;
      }
    }
  }
  return out;
}

Extraction read_dxf(const std::string& path) {
  // At most 512 MiB is read.
  auto bytes = read_file_bytes(path, 512u << 20);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->starts_with("AutoCAD Binary DXF")) {
    return std::unexpected(std::string("a binary DXF, which is not read"));
  }
  // Drawings before AutoCAD 2007 are in their code page (most often Windows' Western one).
  std::string text = detect_charset(std::string_view(*bytes).substr(0, 4 << 20)) == "UTF-8"
                         ? std::move(*bytes)
                         : to_utf8(*bytes, "windows-1252");
  Extracted out;
  std::set<std::string> layers, blocks;
  std::string section;
  Entity entity;
  bool expect_section_name = false;
  const auto finish = [&] {
    const std::string& type = entity.type;
    if (type == "TEXT" || type == "DIMENSION") {
      // A dimension whose text is only "<>" adds no words. The line is still ended.
      if (!entity.value.empty() && entity.value != "<>") out.add(control_codes(entity.value));
      out.end_line();
    } else if (type == "MTEXT") {
      // Code 3 pieces precede the final code 1 piece, so chunks go first to keep the text in
      // order.
      out.add(control_codes(plain_mtext(entity.chunks + entity.value)));
      out.end_line();
    } else if (type == "ATTRIB") {
      if (!entity.tag.empty()) out.add(entity.tag + " ");
      out.add(control_codes(entity.value));
      out.end_line();
    } else if (type == "ATTDEF") {
      out.add(entity.tag);
      if (!entity.chunks.empty()) out.add(" " + control_codes(entity.chunks));
      out.end_line();
    } else if (type == "LAYER" && section == "TABLES") {
      if (!entity.tag.empty()) layers.insert(entity.tag);
    } else if (type == "BLOCK") {
      if (!entity.tag.empty() && entity.tag.front() != '*') blocks.insert(entity.tag);
    }
    entity = Entity{};
  };
  std::size_t position = 0;
  std::size_t pairs = 0;
  // Each pass reads two lines: a code, then its value.
  while (position < text.size() && !out.full()) {
    const auto code_end = text.find('\n', position);
    // A code line with no newline after it has no value, so reading stops.
    if (code_end == std::string::npos) break;
    const std::string_view code_line = trimmed(std::string_view(text).substr(position, code_end - position));
    const auto value_end = text.find('\n', code_end + 1);
    const std::string_view value = trimmed(std::string_view(text).substr(
        code_end + 1, (value_end == std::string::npos ? text.size() : value_end) - code_end - 1));
    position = value_end == std::string::npos ? text.size() : value_end + 1;
    int code = 0;
    if (std::from_chars(code_line.data(), code_line.data() + code_line.size(), code).ec != std::errc()) {
      // A bad first code means the file is not text DXF. A bad code later keeps what was already
      // gathered.
      if (pairs == 0) return std::unexpected(std::string("not a DXF drawing in text form"));
      break;  // damaged from here on: keep what was read
    }
    ++pairs;
    if (code == 0) {
      // The previous entity is written before this code 0 starts the next one. A SECTION's name
      // arrives in the code 2 that follows.
      finish();
      if (value == "SECTION") expect_section_name = true;
      else if (value == "ENDSEC") section.clear();
      // Markers such as SECTION and ENDSEC also become the type, but finish writes nothing for
      // them.
      entity.type = value;
      continue;
    }
    if (code == 2 && expect_section_name) {
      section = value;
      expect_section_name = false;
      continue;
    }
    // A repeated code 1 or 2 overwrites the earlier value; code 3 pieces accumulate.
    if (code == 1) entity.value = value;
    else if (code == 2) entity.tag = value;
    else if (code == 3) entity.chunks += value;
  }
  // Writes the last entity when the file ends, or reading stops, before another code 0.
  finish();
  if (!layers.empty()) {
    // Starts the names on a line of their own; end_line never adds a blank line.
    out.end_line();
    for (const auto& layer : layers) {
      out.add(layer);
      out.end_line();
    }
  }
  for (const auto& block : blocks) {
    out.add(block);
    out.end_line();
  }
  return out;
}

}  // namespace corvina::reader
