/*
 * Turns a PDF into an Extraction. Poppler loads the file, and the document's title, author,
 * subject and dates fill the metadata. The text of each page is then added in turn, with a page
 * break before every page after the first. A damaged or password-locked file fails with a message
 * instead.
 */
#include "reader/pdf_reader.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <ctime>
#include <memory>

namespace corvina::reader {
namespace {

std::string utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// Times of -1 or 0 count as no date; the rest are written in UTC, so 86400 gives
// 1970-01-02T00:00:00Z.
std::optional<std::string> iso_time(time_t when) {
  if (when == static_cast<time_t>(-1) || when == 0) return std::nullopt;
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) return std::nullopt;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text);
}

void quiet(const std::string&, void*) {}

}  // namespace

Extraction read_pdf(const std::string& path) {
  // Poppler's complaints about damaged files would go to standard error, which nobody reads.
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) return std::unexpected(std::string("not a readable PDF"));
  if (document->is_locked()) return std::unexpected(std::string("the PDF is protected by a password"));
  Extracted out;
  set_if_present(out.title, utf8(document->get_title()));
  set_if_present(out.author, utf8(document->get_author()));
  set_if_present(out.subject, utf8(document->get_subject()));
  out.created = iso_time(document->get_creation_date_t());
  out.modified = iso_time(document->get_modification_date_t());
  const int pages = document->pages();
  // The full page count is kept even when the loop below stops early because the text is full.
  out.pages = pages;
  for (int index = 0; index < pages && !out.full(); ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    // The break comes before the null check, so a page that cannot be created still gets its
    // break.
    if (index > 0) out.page_break();
    if (!page) continue;
    // Poppler ends a page's text with its own form feed; the breaks between pages are ours.
    std::string text = utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    while (!text.empty() && (text.back() == '\f' || text.back() == '\n')) text.pop_back();
    out.add(text);
  }
  return out;
}

}  // namespace corvina::reader
