/*
 * Builds test inputs in memory rather than reading files: reader options that point at the built
 * extractor program, and a small PDF. The PDF's object numbers, byte offsets, xref table and
 * trailer are all worked out while its text is assembled, so each object's position must be
 * recorded as it is appended.
 */
#pragma once
// Documents the tests make themselves, byte by byte: no fixture file is kept in the tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "indexing/document_reader.h"

namespace corvina::testing {

// The reader program built beside the tests, with `deadline` per file.
inline DocumentReaderOptions built_reader_options(std::chrono::milliseconds deadline) {
  // A missing program is reported, but the options still name the bare program so the caller can
  // carry on.
  const auto program = document_reader_program();
  EXPECT_TRUE(program) << "corvina-extract is not built beside the tests";
  DocumentReaderOptions options;
  options.program = program.value_or("corvina-extract");
  options.deadline = deadline;
  return options;
}

// A PDF of one text line per page, with an Info dictionary; offsets computed for the xref.
// `annotation`, when given, is a typed note (FreeText, drawn by its appearance) on page 1.
inline std::string make_pdf(const std::vector<std::string>& pages, const std::string& title,
                     const std::string& annotation = "") {
  std::vector<std::string> objects;
  const int page_count = static_cast<int>(pages.size());
  std::string kids;
  // Objects are numbered by push order: 1 catalog, 2 pages, 3 font, then 4+2i for each page and
  // 5+2i for its content. With two pages, the pages are 4 and 6.
  for (int i = 0; i < page_count; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // The note follows the pages: object 8 with two pages, and its appearance is 9.
  const int annotation_id = 4 + 2 * page_count;
  for (int i = 0; i < page_count; ++i) {
    const std::string annots =
        i == 0 && !annotation.empty() ? " /Annots [" + std::to_string(annotation_id) + " 0 R]" : "";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                      "<< /F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * i) + " 0 R" +
                      annots + " >>");
    const std::string content = "BT /F1 12 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    // /Length is the content's size in bytes.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  if (!annotation.empty()) {
    const std::string drawn = "BT /F1 10 Tf 2 5 Td (" + annotation + ") Tj ET";
    objects.push_back("<< /Type /Annot /Subtype /FreeText /Rect [72 500 300 520] /Contents (" +
                      annotation + ") /DA (/F1 10 Tf 0 g) /AP << /N " +
                      std::to_string(annotation_id + 1) + " 0 R >> >>");
    objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 228 20] /Resources << /Font << "
                      "/F1 3 0 R >> >> /Length " + std::to_string(drawn.size()) +
                      " >>\nstream\n" + drawn + "\nendstream");
  }
  // Info is pushed last, so its number equals objects.size(), as the trailer states.
  objects.push_back("<< /Title (" + title + ") /Author (J. Engineer) >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    // The offset is taken before the object header is written: the byte position the xref points
    // to.
    offsets.push_back(pdf.size());
    pdf += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Object 0 is the free head entry, so the table lists one more entry than there are objects.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // Ten zero-padded digits, so each entry is a fixed 20 bytes.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // startxref gives the byte offset where "xref" begins.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info " +
         std::to_string(objects.size()) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace corvina::testing
