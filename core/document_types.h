#pragma once
// The file types whose inside is read (by the reader program, corvina-extract) and added to the
// full-text index. One list for both sides of the pipe: the core queues only these, and the
// reader answers "not a document" for anything else. Extensions are lower case, no dot.
#include <array>
#include <string_view>

namespace corvina {

enum class DocumentFormat { pdf, office_open_xml, open_document, email, outlook_message, rtf,
                            plain_text, dxf, ifc };

struct DocumentType {
  std::string_view extension;
  DocumentFormat format;
};

inline constexpr std::array kDocumentTypes{
    DocumentType{"pdf", DocumentFormat::pdf},
    DocumentType{"docx", DocumentFormat::office_open_xml},
    DocumentType{"docm", DocumentFormat::office_open_xml},
    DocumentType{"dotx", DocumentFormat::office_open_xml},
    DocumentType{"xlsx", DocumentFormat::office_open_xml},
    DocumentType{"xlsm", DocumentFormat::office_open_xml},
    DocumentType{"pptx", DocumentFormat::office_open_xml},
    DocumentType{"pptm", DocumentFormat::office_open_xml},
    DocumentType{"odt", DocumentFormat::open_document},
    DocumentType{"ott", DocumentFormat::open_document},
    DocumentType{"ods", DocumentFormat::open_document},
    DocumentType{"ots", DocumentFormat::open_document},
    DocumentType{"odp", DocumentFormat::open_document},
    DocumentType{"otp", DocumentFormat::open_document},
    DocumentType{"eml", DocumentFormat::email},
    DocumentType{"msg", DocumentFormat::outlook_message},
    DocumentType{"rtf", DocumentFormat::rtf},
    DocumentType{"txt", DocumentFormat::plain_text},
    DocumentType{"csv", DocumentFormat::plain_text},
    DocumentType{"tsv", DocumentFormat::plain_text},
    DocumentType{"md", DocumentFormat::plain_text},
    DocumentType{"dxf", DocumentFormat::dxf},
    DocumentType{"ifc", DocumentFormat::ifc},
};

// The format of a lower-case extension; none when files of that type are not read.
constexpr const DocumentType* find_document_type(std::string_view extension) {
  for (const DocumentType& type : kDocumentTypes) {
    if (type.extension == extension) return &type;
  }
  return nullptr;
}

// The types the preview beside the results makes a picture of (the first page of a PDF, an
// image), from the file's content, in the reader program; lower case, no dot. webp only where
// gdk-pixbuf's loader for it is installed.
inline constexpr std::array<std::string_view, 9> kPicturedExtensions{
    "pdf", "png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "webp"};

constexpr bool is_pictured_extension(std::string_view extension) {
  for (std::string_view pictured : kPicturedExtensions) {
    if (pictured == extension) return true;
  }
  return false;
}

}  // namespace corvina
