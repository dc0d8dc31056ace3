// The documents' texts as the index keeps them: compressed, read back whole or by their first
// characters, and refused when damaged rather than read as something else.
#include <gtest/gtest.h>

#include <random>

#include "store/database.h"
#include "store/text_compression.h"
#include "test_support.h"

namespace corvina {
namespace {

// A fixed seed makes each call return the same text. Multibyte words keep byte and character
// counts apart, and about one separator in nine is a newline. The loop tests size before
// appending, so the text can overrun `bytes` by one word and its separator.
std::string random_words(std::size_t bytes) {
  static const char* const kWords[] = {"borehole", "groundwater", "C-101", "pile", "capacity",
                                       "culvert", "Straße", "méthode", "水位", "21045"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < bytes) {
    text += kWords[random() % std::size(kWords)];
    text += random() % 9 == 0 ? '\n' : ' ';
  }
  return text;
}

// Each case is read back twice, whole and as an unlimited prefix. Both must equal the original,
// empty text included.
TEST(TextCompression, TextsComeBackExactly) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one word", "culvert"},
      {"page breaks and tabs", "Page one\tC-101\fPage two\n\n"},
      {"several scripts", "Straße méthode 水位 🌧"},
      {"three megabytes", random_words(3u << 20)},
  };
  for (const auto& c : cases) {
    auto compressed = compress_text(c.text);
    ASSERT_TRUE(compressed) << c.name << ": " << compressed.error();
    auto back = decompress_text(*compressed);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.text) << c.name;
    auto whole = decompress_text_prefix(*compressed, std::string::npos);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error();
    EXPECT_EQ(*whole, c.text) << c.name;
  }
  // Prose of a few words repeated compresses well below its size: the point of keeping it so.
  const std::string prose = random_words(1u << 20);
  // For 1 MiB (1048576 bytes) the compressed value must be under 349525 bytes.
  EXPECT_LT(compress_text(prose)->size(), prose.size() / 3);
}

// Limits count characters, not bytes. For 3, "a" and "b" take one byte each and the next character
// three, so the prefix is 5 bytes and no character is split.
TEST(TextCompression, APrefixIsCountedInCharactersAndNeverCutsOne) {
  const std::string text = "ab水位" + random_words(200000);
  const auto compressed = compress_text(text);
  ASSERT_TRUE(compressed);
  const struct {
    std::size_t characters;
    std::string expected;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {3, "ab水"},  // three characters, five bytes
      {4, "ab水位"},
  };
  for (const auto& c : cases) {
    auto prefix = decompress_text_prefix(*compressed, c.characters);
    ASSERT_TRUE(prefix) << c.characters << ": " << prefix.error();
    EXPECT_EQ(*prefix, c.expected) << c.characters;
  }
  // Far into the text (past the first pieces decompressed): the same as cutting the whole.
  auto long_prefix = decompress_text_prefix(*compressed, 150000);
  ASSERT_TRUE(long_prefix);
  // Reference cut: continuation bytes (top bits 10) are passed over, so the loop stops on the lead
  // byte of character 150001. `bytes` is then the end of character 150000; for "ab水" with a limit
  // of 2 it would stop at byte 2 and keep "ab".
  std::size_t characters = 0, bytes = 0;
  for (; bytes < text.size(); ++bytes) {
    if ((static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) continue;
    if (characters == 150000) break;
    ++characters;
  }
  EXPECT_EQ(*long_prefix, text.substr(0, bytes));
}

TEST(TextCompression, DamagedValuesAreRefused) {
  const auto compressed = compress_text(random_words(100000));
  ASSERT_TRUE(compressed);
  std::string flipped = *compressed;
  // XOR with a nonzero mask changes the byte for certain, whatever it held.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);
  std::string oversized = *compressed;
  oversized[3] = '\x7F';  // a stated size of about 2 GiB
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"too short for its size", "ab"},
      {"cut short", compressed->substr(0, compressed->size() / 2)},
      {"a byte changed", flipped},
      {"a size beyond any text", oversized},
      {"not compressed at all", std::string("\x05\0\0\0hello", 9)},
  };
  // Both readers must refuse each damaged value, the unlimited prefix reader included.
  for (const auto& c : cases) {
    EXPECT_FALSE(decompress_text(c.value)) << c.name;
    EXPECT_FALSE(decompress_text_prefix(c.value, std::string::npos)) << c.name;
  }
}

// The SQL function document_text is usable right after Database::open. It turns a stored value
// back into text, gives NULL for NULL, and makes the step fail on a damaged value instead of
// returning something.
TEST(TextCompression, EveryConnectionReadsTextsThroughSql) {
  testing::TempDir dir;
  auto db = Database::open(dir / "texts.sqlite");
  ASSERT_TRUE(db);
  const std::string text = "Pile capacity for pier 4, C-101";
  const auto compressed = compress_text(text);
  ASSERT_TRUE(compressed);
  auto statement = db->prepare("SELECT document_text(?1), document_text(NULL) IS NULL");
  ASSERT_TRUE(statement);
  statement->bind_static_blob(1, *compressed);
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(statement->column_text(0), text);
  EXPECT_EQ(statement->column_int(1), 1);

  auto damaged = db->prepare("SELECT document_text(x'0500000001')");
  ASSERT_TRUE(damaged);
  // The failure comes back as an error result from step, with a message that mentions the damage.
  auto failed = damaged->step();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("damaged"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace corvina
