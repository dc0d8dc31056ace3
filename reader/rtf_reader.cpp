/*
 * Reads RTF in a single pass with a stack of group states. Each '{' pushes a copy of the current
 * state and each '}' pops it, so a skipped destination or an \info field that starts inside a
 * group ends with that group. Characters go to the body or to the current info field. Runs of \'hh
 * bytes are held and converted together in the document's code page. Parsing stops once the output
 * is full, and the collected title, author and subject are stored at the end.
 */
#include "reader/rtf_reader.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "reader/text_file.h"

namespace corvina::reader {
namespace {

// Destinations whose content is not text a person reads.
bool skipped_destination(std::string_view word) {
  static constexpr std::string_view kSkipped[] = {
      "fonttbl", "colortbl", "stylesheet", "listtable", "listoverridetable", "pict",
      "object", "objdata", "themedata", "datastore", "latentstyles", "rsidtbl", "generator",
      "xmlnstbl", "mmathPr", "pgdsctbl", "filetbl", "revtbl", "bkmkstart", "bkmkend",
      "fldinst", "datafield", "shppict", "nonshppict", "blipuid", "wgrffmtfilter", "operator",
      "company", "category", "keywords", "comment", "doccomm", "hlinkbase", "creatim",
      "revtim", "printim", "buptim", "colorschememapping", "passwordhash", "panose"};
  for (std::string_view s : kSkipped) {
    if (word == s) return true;
  }
  return false;
}

// State a group inherits from its parent when it opens; skip drops all of the group's text.
struct Group {
  bool skip = false;
  int unicode_skip = 1;          // \ucN: bytes that stand in for each \u character
  std::string* info = nullptr;   // the \info field collecting this group's text, if any
};

// Encodes one code point as UTF-8 in one to four bytes; 0xE9 becomes 0xC3 0xA9.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

Extraction read_rtf_bytes(std::string_view rtf) {
  if (!rtf.starts_with("{\\rtf")) return std::unexpected(std::string("not an RTF document"));
  Extracted out;
  std::string title, author, subject;
  std::string codepage = "windows-1252";
  std::vector<Group> groups{Group{}};
  std::string pending_bytes;  // \'hh bytes waiting to be converted together
  int skip_bytes = 0;         // fallback bytes still to pass over after a \u character
  // Non-null only when the group collects an \info field and is not skipped; paragraph marks test
  // it so that only body text gets line breaks.
  const auto sink = [&]() -> std::string* {
    if (groups.back().skip) return nullptr;
    return groups.back().info;
  };
  const auto emit = [&](std::string_view text) {
    if (groups.back().skip) return;
    if (std::string* info = groups.back().info) info->append(text);
    else out.add(text);
  };
  // A character of a multi-byte code page arrives as several \'hh escapes, so the escapes are
  // converted as one run. Every other token flushes first, which keeps the text in order.
  const auto flush_bytes = [&] {
    if (pending_bytes.empty()) return;
    emit(to_utf8(pending_bytes, codepage.c_str()));
    pending_bytes.clear();
  };
  bool destination_next = false;  // after "\*": the group's first word decides
  std::size_t i = 0;
  std::size_t depth_limit = 10000;
  while (i < rtf.size() && !out.full()) {
    const char c = rtf[i];
    if (c == '{') {
      flush_bytes();
      // Deeper nesting is refused rather than letting the stack grow without bound.
      if (groups.size() >= depth_limit) return std::unexpected(std::string("RTF groups nested too deeply"));
      groups.push_back(groups.back());
      ++i;
      continue;
    }
    if (c == '}') {
      flush_bytes();
      // The outermost state is never popped, so a stray '}' leaves parsing in the base state.
      if (groups.size() > 1) groups.pop_back();
      destination_next = false;
      ++i;
      continue;
    }
    // Line breaks in the source carry no text in RTF; paragraphs come from control words.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      if (skip_bytes > 0) {
        --skip_bytes;
      } else {
        flush_bytes();
        emit(std::string_view(&rtf[i], 1));
      }
      ++i;
      continue;
    }
    // A control word, symbol or \'hh.
    if (i + 1 >= rtf.size()) break;
    const char next = rtf[i + 1];
    if (next == '\'') {
      unsigned value = 0;
      // Two hex digits follow the quote; the cursor moves past all four characters either way.
      if (i + 3 < rtf.size()) std::from_chars(rtf.data() + i + 2, rtf.data() + i + 4, value, 16);
      i += 4;
      if (skip_bytes > 0) {
        --skip_bytes;
      } else {
        pending_bytes += static_cast<char>(value);
      }
      continue;
    }
    flush_bytes();
    if (next == '*') {
      destination_next = true;
      i += 2;
      continue;
    }
    // Among control symbols, an escaped backslash or brace is literal and \~ and \_ become a space
    // and a hyphen; any other symbol is dropped.
    if (!std::isalpha(static_cast<unsigned char>(next))) {
      if (next == '~') emit(" ");
      else if (next == '\\' || next == '{' || next == '}') emit(std::string_view(&rtf[i + 1], 1));
      else if (next == '_') emit("-");
      i += 2;
      continue;
    }
    // A control word is letters and an optional signed number: "\fs24 " gives word fs and
    // parameter 24, and the space is consumed.
    std::size_t end = i + 1;
    while (end < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[end]))) ++end;
    const std::string_view word = rtf.substr(i + 1, end - i - 1);
    std::size_t number_end = end;
    if (number_end < rtf.size() && (rtf[number_end] == '-' || std::isdigit(static_cast<unsigned char>(rtf[number_end])))) {
      ++number_end;
      while (number_end < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[number_end]))) ++number_end;
    }
    long parameter = 0;
    const bool has_parameter = number_end > end;
    if (has_parameter) std::from_chars(rtf.data() + end, rtf.data() + number_end, parameter);
    i = number_end;
    if (i < rtf.size() && rtf[i] == ' ') ++i;  // the delimiting space belongs to the word
    // \* applies only to the first control word that follows it.
    if (destination_next) {
      destination_next = false;
      // An unknown destination marked optional is left out whole.
      if (word != "shptxt" && word != "annotation") groups.back().skip = true;
      continue;
    }
    // Marking the current group also covers its children, which copy it, and ends when the group
    // closes.
    if (skipped_destination(word)) {
      groups.back().skip = true;
    } else if (word == "title") {
      groups.back().info = &title;
    } else if (word == "author") {
      groups.back().info = &author;
    } else if (word == "subject") {
      groups.back().info = &subject;
    } else if (word == "par" || word == "line" || word == "row" || word == "sect") {
      if (sink() == nullptr && !groups.back().skip) out.end_line();
    } else if (word == "page") {
      if (!groups.back().skip) out.page_break();
    } else if (word == "tab" || word == "cell") {
      emit("\t");
    } else if (word == "emdash") {
      emit("\xE2\x80\x94");
    } else if (word == "endash") {
      emit("\xE2\x80\x93");
    } else if (word == "lquote" || word == "rquote") {
      emit("'");
    } else if (word == "ldblquote" || word == "rdblquote") {
      emit("\"");
    } else if (word == "bullet") {
      emit("\xE2\x80\xA2");
    } else if (word == "uc" && has_parameter) {
      groups.back().unicode_skip = static_cast<int>(parameter);
    } else if (word == "u" && has_parameter) {
      long cp = parameter < 0 ? parameter + 65536 : parameter;
      std::string character;
      append_code_point(character, static_cast<std::uint32_t>(cp));
      emit(character);
      skip_bytes = groups.back().unicode_skip;
    } else if (word == "ansicpg" && has_parameter) {
      // The code page is held for the whole document, not per group; \ansicpg1251 makes later
      // bytes read as windows-1251.
      codepage = "windows-" + std::to_string(parameter);
    } else if (word == "mac") {
      codepage = "macintosh";
    }
  }
  // Bytes still held at the end, or when the output filled, are converted before the metadata is
  // stored.
  flush_bytes();
  set_if_present(out.title, title);
  set_if_present(out.author, author);
  set_if_present(out.subject, subject);
  return out;
}

Extraction read_rtf(const std::string& path) {
  // At most 256 MiB of the file is read.
  auto bytes = read_file_bytes(path, 256u << 20);
  if (!bytes) return std::unexpected(bytes.error());
  return read_rtf_bytes(*bytes);
}

}  // namespace corvina::reader
