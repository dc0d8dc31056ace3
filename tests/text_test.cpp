/*
 * Tests the text helpers against Unicode rules. They cover repairing invalid UTF-8, full case
 * mapping (checked against ICU for every code point), Unicode white space in trim and split,
 * extensions and stems, path pieces, typed home folders, file times before 1970 and which
 * characters count as letters or numbers. Most tests run a table of cases under SCOPED_TRACE, so a
 * failure names its case.
 */
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include "core/text.h"

namespace corvina {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Each rejected sequence becomes one U+FFFD. A lead byte cut short with its valid continuation
// counts as one sequence. Bytes that can never begin or continue a valid sequence at that point
// are replaced one by one: three for the surrogate, two for the overlong form.
TEST(Text, Utf8LossyReplacesEachInvalidSequenceOnce) {
  const std::vector<TextCase> cases = {
      {"ascii", "plan.pdf", "plan.pdf"},
      {"valid multibyte", "Stra\xc3\x9f" "e", "Stra\xc3\x9f" "e"},
      {"lone byte", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"truncated sequence is one replacement", "x\xe2\x82", "x\xef\xbf\xbd"},
      {"surrogate bytes are three replacements", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    // Valid input is exactly the input that repair leaves unchanged.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Text, CaseMappingIsFullUnicode) {
  const std::vector<TextCase> lower = {
      {"ascii", "Bridge PLAN.PDF", "bridge plan.pdf"},
      {"accented", "\xc3\x89" "COLE", "\xc3\xa9" "cole"},
      {"dotted capital I expands", "\xc4\xb0", "i\xcc\x87"},
      {"final sigma", "\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},
  };
  for (const auto& c : lower) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.input), c.expected);
  }
  // Full upper-casing expands the sharp s to two letters. The ascii helpers leave non-ASCII bytes
  // alone, so accented capitals neither lower nor compare equal.
  EXPECT_EQ(to_upper("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(ascii_lower("\xc3\x89" "A"), "\xc3\x89" "a");
  EXPECT_TRUE(ascii_iequals("PDF", "pdf"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));
}

// The reference: ICU's full lower-case mapping of the whole text, through UTF-16.
std::string icu_lower(const std::string& text) {
  // ICU calls do nothing once status holds a failure, so one check at the end covers all three
  // steps.
  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 byte yields at most one UTF-16 unit, so twice the byte count is ample room.
  std::u16string utf16(text.size() * 2 + 4, u'\0');
  int32_t length = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  // Lower-casing can lengthen text, hence room for three times the units.
  std::u16string lowered(static_cast<std::size_t>(length) * 3 + 4, u'\0');
  const int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                              utf16.data(), length, "", &status);
  // A UTF-16 unit becomes at most three UTF-8 bytes, so four times is enough.
  std::string out(static_cast<std::size_t>(lowered_length) * 4 + 4, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
              lowered_length, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// Visits every code point outside ASCII and skips the surrogate range, which UTF-8 cannot encode.
// Each one sits between "A" and "b", so mappings that depend on neighbouring letters are
// exercised. The loop stops at the first mismatch instead of reporting about a million failures.
TEST(Text, LowerCaseAgreesWithTheFullMappingForEveryCodePoint) {
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text = "A";
    append_utf8(text, cp);
    text += "b";
    const std::string expected = icu_lower(text);
    if (to_lower(text) != expected) {
      ADD_FAILURE() << "code point U+" << std::hex << static_cast<std::uint32_t>(cp);
      return;
    }
  }
  // Context-sensitive and compatibility letters in whole phrases. The invalid-byte case shows that
  // lowering bad input equals lowering its lossy repair, which is also why the reference gets
  // repaired text.
  for (const std::string text : {"\xce\xa3\xce\x91\xce\xa3 x", "R\xc3\xa9sum\xc3\xa9 \xc4\xb0stanbul",
                                 "\xef\xbc\xa1\xe2\x84\xaa", "bad\xff" "byte"}) {
    EXPECT_EQ(to_lower(text), icu_lower(utf8_lossy(text))) << text;
  }
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  // White space of several scripts counts, not only ASCII. Runs of it split once, and no empty
  // pieces are kept.
  EXPECT_EQ(trim("\xe3\x80\x80 bridge deck\xc2\xa0\n"), "bridge deck");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(split_whitespace("  a\xe2\x80\x83" "b\n\nc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_whitespace(" \t").empty());
}

// The extension follows the last dot, is lower-cased with the full mapping, and is empty for a
// leading-dot-only or trailing-dot name. A name that is not valid UTF-8 has none.
TEST(Text, ExtensionsFollowPathRules) {
  const std::vector<TextCase> cases = {
      {"upper case", "Report.PDF", "pdf"},
      {"no dot", "README", ""},
      {"leading dot only", ".profile", ""},
      {"trailing dot", "notes.", ""},
      {"last dot wins", "archive.tar.gz", "gz"},
      {"unicode extension", "x.\xc3\x89PS", "\xc3\xa9ps"},
      {"invalid utf-8 name", "plan\xff.pdf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_extension(c.input), c.expected);
  }
  // A leading-dot-only name is all stem; a trailing dot is dropped.
  EXPECT_EQ(stem_of_name("Site plan.pdf"), "Site plan");
  EXPECT_EQ(stem_of_name(".profile"), ".profile");
  EXPECT_EQ(stem_of_name("notes."), "notes");
}

TEST(Text, PathComponents) {
  // Trailing separators are ignored, so "/a/b/" names "b". Root and a trailing ".." have no file
  // name.
  EXPECT_EQ(file_name_bytes("/a/b/plan.pdf"), "plan.pdf");
  EXPECT_EQ(file_name_bytes("/a/b/"), "b");
  EXPECT_EQ(file_name_bytes("/"), "");
  EXPECT_EQ(file_name_bytes("/a/.."), "");
  EXPECT_EQ(parent_of("/a/b/plan.pdf"), std::filesystem::path("/a/b"));
  EXPECT_EQ(parent_of("/plan.pdf"), std::filesystem::path("/"));
  // Root and the empty path have no parent.
  EXPECT_EQ(parent_of("/"), std::nullopt);
  EXPECT_EQ(parent_of(""), std::nullopt);
  // Both slash and backslash count as trailing separators.
  EXPECT_EQ(trim_trailing_separators("/x//\\"), "/x");
}

// Only "~" alone or "~/" at the start is replaced. A trailing slash on home is not doubled, and an
// empty home leaves the text as typed.
TEST(Text, HomeFolderTypedAsTilde) {
  const struct {
    const char* typed;
    const char* home;
    const char* expanded;
  } cases[] = {
      {"~", "/home/ana", "/home/ana"},
      {"~/Projects/J57", "/home/ana", "/home/ana/Projects/J57"},
      {"~/Projects", "/home/ana/", "/home/ana/Projects"},
      {"~bob/Projects", "/home/ana", "~bob/Projects"},  // another user's home is not guessed
      {"/srv/~/x", "/home/ana", "/srv/~/x"},
      {"~/Projects", "", "~/Projects"},  // no home: as typed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_home(c.typed, c.home), c.expanded) << c.typed << " with home " << c.home;
  }
}

TEST(Text, FileTimesBefore1970AreAbsent) {
  // Nanoseconds are dropped, not rounded, and zero seconds is a real time.
  EXPECT_EQ(unix_seconds(1700000000, 999999999), 1700000000);
  EXPECT_EQ(unix_seconds(0, 0), 0);
  // Any negative second count is absent, whatever the nanoseconds.
  EXPECT_EQ(unix_seconds(-1, 500), std::nullopt);
}

// Letters and numbers of any script count, including letter-like numerals. Connector and dash
// punctuation do not.
TEST(Text, AlphanumericCoversLettersAndNumbers) {
  EXPECT_TRUE(is_alphanumeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'\u00e9'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(is_alphanumeric(U'\u2167'));  // Roman numeral eight
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'\u2014'));
}

}  // namespace
}  // namespace corvina
