#include "store/text_compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>

namespace corvina {
namespace {

// A stored text is its size in bytes (4 bytes, little-endian) and then the Brotli stream: the
// whole text is decompressed into one buffer of exactly its size, never grown on the way.
constexpr std::size_t kHeaderBytes = 4;

// Quality 5 of 11: on engineering prose it keeps about a quarter of the text at tens of MB
// a second, faster than documents are read; the higher qualities save little more for many
// times the time. The window sets the encoder's working memory, which is the main process's
// while it compresses: at 4 MiB (22 bits) a text of 10 MiB took 37 to 43 MiB of it, more than
// everything else held for that text; at 512 KiB (19 bits) it takes 7 to 9 MiB and keeps the
// same size (a 9 MB log, a 10 MiB table of numbers: within 1% either way).
constexpr int kQuality = 5;
constexpr int kWindowBits = 19;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

Result<std::size_t> stored_size(std::string_view compressed) {
  if (compressed.size() < kHeaderBytes) return fail("a stored text is damaged (too short)");
  std::size_t size = 0;
  for (std::size_t k = 0; k < kHeaderBytes; ++k) {
    size |= static_cast<std::size_t>(static_cast<unsigned char>(compressed[k])) << (8 * k);
  }
  if (size > kMaxStoredTextBytes) return fail("a stored text is damaged (its size is too large)");
  return size;
}

// Decompresses `compressed` (header included) into `out`, which holds exactly the stored size.
Status decompress_into(std::string_view compressed, char* out, std::size_t size) {
  std::size_t decoded = size;
  const auto* input = reinterpret_cast<const std::uint8_t*>(compressed.data()) + kHeaderBytes;
  if (BrotliDecoderDecompress(compressed.size() - kHeaderBytes, input, &decoded,
                              reinterpret_cast<std::uint8_t*>(out)) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size) {
    return fail("a stored text is damaged (it does not decompress)");
  }
  return {};
}

void document_text_function(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* data = static_cast<const char*>(sqlite3_value_blob(values[0]));
  const std::string_view compressed(data != nullptr ? data : "",
                                    static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
  auto size = stored_size(compressed);
  if (!size) {
    sqlite3_result_error(context, size.error().c_str(), -1);
    return;
  }
  // Decompressed straight into the buffer SQLite takes over: a text of megabytes is not
  // copied again on its way to the full-text index.
  char* text = static_cast<char*>(sqlite3_malloc64(*size + 1));
  if (text == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  if (Status done = decompress_into(compressed, text, *size); !done) {
    sqlite3_free(text);
    sqlite3_result_error(context, done.error().c_str(), -1);
    return;
  }
  text[*size] = '\0';
  // Handed over as ending in a NUL (a length of -1), which it does: given its length instead,
  // SQLite would copy it whole to end it so when the full-text index reads it. A text holding
  // a NUL of its own is handed over by its length.
  const bool ends_at_nul = std::memchr(text, '\0', *size) == nullptr;
  sqlite3_result_text(context, text, ends_at_nul ? -1 : static_cast<int>(*size), sqlite3_free);
}

}  // namespace

Result<std::string> compress_text(std::string_view text) {
  if (text.size() > kMaxStoredTextBytes) return fail("the text is too long to be kept");
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder) return fail("could not compress the text (out of memory)");
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, kQuality);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kWindowBits);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(text.size()));
  std::string out(kHeaderBytes, '\0');
  for (std::size_t k = 0; k < kHeaderBytes; ++k) {
    out[k] = static_cast<char>((text.size() >> (8 * k)) & 0xFF);
  }
  std::size_t available_in = text.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t chunk[1 << 16];
  while (true) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in,
                                     &next_in, &available_out, &next_out, nullptr)) {
      return fail("could not compress the text");
    }
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (BrotliEncoderIsFinished(encoder.get())) break;
  }
  return out;
}

Result<std::string> decompress_text(std::string_view compressed) {
  auto size = stored_size(compressed);
  if (!size) return fail(size.error());
  std::string text(*size, '\0');
  if (Status done = decompress_into(compressed, text.data(), *size); !done) {
    return fail(done.error());
  }
  return text;
}

Result<std::string> decompress_text_prefix(std::string_view compressed,
                                           std::size_t max_characters) {
  auto size = stored_size(compressed);
  if (!size) return fail(size.error());
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return fail("could not read a stored text (out of memory)");
  std::size_t available_in = compressed.size() - kHeaderBytes;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data()) + kHeaderBytes;
  std::string text;
  std::size_t characters = 0;
  std::size_t counted = 0;  // bytes of `text` whose characters are counted
  while (true) {
    // A character takes at most 4 bytes: ask for no more than the characters still wanted
    // (and one byte past the stored size, which shows a stream that runs on).
    const std::size_t wanted_characters = max_characters - characters;
    std::size_t want = *size - text.size();
    if (wanted_characters < want / 4) want = std::max<std::size_t>(4096, wanted_characters * 4);
    want = std::max<std::size_t>(1, std::min(want, *size - text.size()));
    const std::size_t start = text.size();
    text.resize(start + want);
    std::size_t available_out = want;
    auto* next_out = reinterpret_cast<std::uint8_t*>(text.data() + start);
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    text.resize(start + want - available_out);
    if (result == BROTLI_DECODER_RESULT_ERROR ||
        (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) || text.size() > *size) {
      return fail("a stored text is damaged (it does not decompress)");
    }
    for (; counted < text.size(); ++counted) {
      if (is_continuation(text[counted])) continue;
      if (characters == max_characters) {
        text.resize(counted);
        return text;
      }
      ++characters;
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (text.size() != *size) return fail("a stored text is damaged (it does not decompress)");
      return text;
    }
  }
}

int register_text_functions(sqlite3* db) {
  // Deterministic and innocuous: the schema's view and triggers may call it whatever the
  // connection's trust in its schema.
  return sqlite3_create_function_v2(db, "document_text", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    document_text_function, nullptr, nullptr, nullptr);
}

}  // namespace corvina
