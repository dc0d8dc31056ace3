// Reading inside documents: the reader program on fixtures made here, its confinement and
// limits, and the full-text index it fills (kept in step with the files' rows).
#include <fcntl.h>
#include <gsf/gsf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <list>
#include <random>
#include <thread>

#include "app/long_lived.h"
#include "indexing/document_fill.h"
#include "indexing/document_reader.h"
#include "indexing/full_index.h"
#include "store/document_search.h"
#include "store/document_texts.h"
#include "store/file_records.h"
#include "store/schema.h"
#include "organize_test_support.h"
#include "document_fixtures.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;
using testing::make_pdf;
using testing::write_file;
namespace fs = std::filesystem;

// A zip container holding `members` (name, content), written with libzip.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  // zip_open will not create missing directories, so the parent is made first and fixtures can go
  // into nested paths.
  fs::create_directories(path.parent_path());
  int error = 0;
  // ZIP_TRUNCATE empties an archive that already exists at the path, so rewriting a fixture starts
  // from nothing. `error` receives libzip's code if the open fails.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // A fatal assertion in a void helper returns only from the helper, and the calling test keeps
  // running with a missing or partial fixture.
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : members) {
    // With freep 0, libzip neither copies nor frees `content`. The source points into the caller's
    // vector, which must outlive zip_close.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // ZIP_FL_OVERWRITE replaces a member of the same name instead of failing. zip_file_add returns
    // the new member's index, or a negative value on error.
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(archive), 0);  // reads the buffers, which live until here
}

// An Outlook message: an OLE2 compound file with the property streams a reader looks for, and
// `properties` as its fixed-size property stream when given.
void write_msg(const fs::path& path, const std::string& subject, const std::string& body,
               const std::optional<std::string>& properties = std::nullopt) {
  // Widens each byte to a UTF-16LE code unit by adding a zero high byte, e.g. "Ab" becomes
  // 'A',0,'b',0. This holds only for ASCII input.
  const auto utf16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  // libgsf must be initialised before any of its objects are made, so this runs on every call of
  // the helper.
  gsf_init();
  GError* error = nullptr;
  // Creates the output file on disk. On failure `error` is set, and the assertion leaves the
  // helper without making a file.
  GsfOutput* file = gsf_output_stdio_new(path.c_str(), &error);
  ASSERT_NE(file, nullptr);
  // Wraps the stdio output in an OLE2 compound-file writer. Each child made under it becomes an
  // entry in the file's directory.
  GsfOutfile* ole = gsf_outfile_msole_new(file);
  // Each pair becomes a top-level stream of UTF-16LE text. The first stream holds `subject` and
  // the last holds `body`. The two between hold fixed strings, which the format case expects among
  // the message's phrases.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"__substg1.0_0037001F", utf16(subject)},
           {"__substg1.0_0C1A001F", utf16("Council Roads Dept")},
           {"__substg1.0_0E04001F", utf16("Site Office")},
           {"__substg1.0_1000001F", utf16(body)}}) {
    // FALSE makes a plain data stream rather than a storage that can hold children.
    GsfOutput* stream = gsf_outfile_new_child(ole, name.c_str(), FALSE);
    gsf_output_write(stream, value.size(), reinterpret_cast<const guint8*>(value.data()));
    // Each stream is closed so its bytes are committed, then released, before the next stream is
    // made.
    gsf_output_close(stream);
    g_object_unref(stream);
  }
  // When `properties` is absent, no property stream is written at all. The date test's "none.msg"
  // relies on this.
  if (properties) {
    GsfOutput* stream = gsf_outfile_new_child(ole, "__properties_version1.0", FALSE);
    gsf_output_write(stream, properties->size(), reinterpret_cast<const guint8*>(properties->data()));
    gsf_output_close(stream);
    g_object_unref(stream);
  }
  gsf_output_close(GSF_OUTPUT(ole));  // closes the file under it too
  g_object_unref(ole);
  g_object_unref(file);
}

// Test reader settings. The shared builder supplies the configuration for the given deadline (5 s
// unless stated), and allow_probes lets the sandbox and deadline tests send probe requests through
// ask().
DocumentReaderOptions reader_options(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  DocumentReaderOptions options = testing::built_reader_options(deadline);
  options.allow_probes = true;
  return options;
}

// The fixtures of every format: a file, the phrases its text must hold, its title and pages.
struct FormatCase {
  // The file's name under the fixture root. It is also the label each failure is traced with.
  std::string name;
  // Substrings that must each appear somewhere in the extracted text. Order between phrases is not
  // checked.
  std::vector<std::string> phrases;
  // The exact title expected. nullopt means the reader must report no title for this fixture.
  std::optional<std::string> title;
  // The exact page count expected, with nullopt where the reader must report none.
  std::optional<std::int64_t> pages;
};

// Writes one fixture per format under `root` and returns the expectations. Each case's name must
// equal the file written, because the tests open root / name.
std::vector<FormatCase> write_format_fixtures(const fs::path& root) {
  // Two page texts give the expected count of 2. The case below expects the third argument's text
  // to sit immediately before the form feed that starts the second page.
  write_file(root / "report.pdf", make_pdf({"Borehole groundwater levels C-101", "Appendix P03"},
                                           "Site investigation", "Revised by GEO-7"));
  // Namespace declaration reused by every WordprocessingML part below, so the w: elements resolve
  // to the same namespace in each part.
  const std::string w = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
  // The body splits one sentence over two runs. xml:space="preserve" keeps the leading space so
  // the runs join as "Spalling pier at abutment". The instrText field code must not appear in the
  // text. Header and comment parts must appear. core.xml supplies the title and app.xml supplies
  // the 3 pages.
  write_zip(root / "inspection.docx",
            {{"word/document.xml",
              "<?xml version=\"1.0\"?><w:document " + w + "><w:body><w:p><w:r><w:t>Spalling "
              "pier</w:t></w:r><w:r><w:t xml:space=\"preserve\"> at abutment</w:t></w:r></w:p>"
              "<w:p><w:r><w:instrText>PAGE \\* MERGEFORMAT</w:instrText><w:t>Shop drawings"
              "</w:t></w:r></w:p></w:body></w:document>"},
             {"word/header1.xml", "<w:hdr " + w + "><w:p><w:r><w:t>Job 21045</w:t></w:r></w:p></w:hdr>"},
             {"word/comments.xml",
              "<w:comments " + w + "><w:comment><w:p><w:r><w:t>Check cover depth</w:t></w:r></w:p>"
              "</w:comment></w:comments>"},
             {"docProps/core.xml",
              "<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
              "<dc:title>Bridge inspection</dc:title><dc:creator>A. Smith</dc:creator>"
              "</cp:coreProperties>"},
             {"docProps/app.xml", "<Properties><Pages>3</Pages></Properties>"}});
  // Default SpreadsheetML namespace plus the r: prefix used for the relationship ids that tie
  // sheets to their part files.
  const std::string x = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  // The workbook maps each sheet through its r:id and the rels part to a worksheet file. Cells
  // with t="s" hold indexes into the shared strings: 0 is "Runoff coefficient", and 1 is
  // "Catchment area", joined from two rich runs. Cells in one row are expected tab-separated, e.g.
  // "Runoff coefficient\t0.85". Two sheets give 2 pages.
  write_zip(root / "drainage.xlsx",
            {{"xl/workbook.xml", "<workbook " + x + "><sheets><sheet name=\"Rational method\" "
              "sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Pipes\" sheetId=\"2\" r:id=\"rId2\"/>"
              "</sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
              "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
             {"xl/sharedStrings.xml",
              "<sst " + x + "><si><t>Runoff coefficient</t></si><si><r><t>Catchment </t></r><r>"
              "<t>area</t></r></si></sst>"},
             {"xl/worksheets/sheet1.xml",
              "<worksheet " + x + "><sheetData><row><c t=\"s\"><v>0</v></c><c><v>0.85</v></c>"
              "</row><row><c t=\"s\"><v>1</v></c><c t=\"inlineStr\"><is><t>12 ha</t></is></c>"
              "</row></sheetData></worksheet>"},
             {"xl/worksheets/sheet2.xml",
              "<worksheet " + x + "><sheetData><row><c t=\"str\"><v>DN300</v></c></row>"
              "</sheetData></worksheet>"}});
  // DrawingML namespace for the a: text runs inside slides and notes.
  const std::string a = R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";
  // Slide 2 is stored before slide 1 in the archive. The case checks only that each phrase is
  // present. Pages expects 2, one per slide, so the notes slide is not counted as a page.
  write_zip(root / "kickoff.pptx",
            {{"ppt/slides/slide2.xml", "<p:sld " + a + " xmlns:p=\"p\"><a:p><a:r><a:t>Programme "
              "P03</a:t></a:r></a:p></p:sld>"},
             {"ppt/slides/slide1.xml", "<p:sld " + a + " xmlns:p=\"p\"><a:p><a:r><a:t>Culvert "
              "upgrade</a:t></a:r></a:p></p:sld>"},
             {"ppt/notesSlides/notesSlide1.xml", "<p:notes " + a + " xmlns:p=\"p\"><a:p><a:r>"
              "<a:t>Mention the council</a:t></a:r></a:p></p:notes>"}});
  // Namespaces shared by the text document and the spreadsheet below.
  const std::string o = R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:style="s" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:meta="m")";
  // The annotation sits inside the paragraph, yet both its text and the surrounding words must be
  // found. The footer of the master page in styles.xml supplies "Rev C". meta.xml supplies the
  // title and a page count of 2.
  write_zip(root / "method.odt",
            {{"content.xml", "<office:document-content " + o + "><office:body><office:text>"
              "<text:h>Method statement</text:h><text:p>Pile capacity<office:annotation>"
              "<text:p>Recheck with CPT</text:p></office:annotation> worked out</text:p>"
              "</office:text></office:body></office:document-content>"},
             {"styles.xml", "<office:document-styles " + o + "><office:master-styles>"
              "<style:master-page><style:footer><text:p>Rev C</text:p></style:footer>"
              "</style:master-page></office:master-styles></office:document-styles>"},
             {"meta.xml", "<office:document-meta " + o + "><office:meta><dc:title>Piling"
              "</dc:title><meta:document-statistic meta:page-count=\"2\"/></office:meta>"
              "</office:document-meta>"}});
  // The spreadsheet has no meta part. The case expects 1 page for its single table, and expects
  // the table's name among the phrases.
  write_zip(root / "levels.ods",
            {{"content.xml", "<office:document-content " + o + "><office:body><office:spreadsheet>"
              "<table:table table:name=\"Survey\"><table:table-row><table:table-cell><text:p>"
              "Benchmark</text:p></table:table-cell><table:table-cell><text:p>12.345</text:p>"
              "</table:table-cell></table:table-row></table:table></office:spreadsheet>"
              "</office:body></office:document-content>"}});
  // A multipart message with CRLF line endings. The subject must become the title. The sender's
  // address, the plain-text body and the attachment's filename must all appear, although the
  // attachment's bytes are not a real PDF.
  write_file(root / "culvert.eml",
             "From: Council Roads <roads@council.example>\r\nTo: Site <site@office.example>\r\n"
             "Subject: Culvert headwall\r\nDate: Tue, 3 Mar 2026 09:15:00 +0000\r\n"
             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
             "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlease send the shop "
             "drawings.\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: "
             "attachment; filename=\"headwall-C-205.pdf\"\r\n\r\nxx\r\n--b--\r\n");
  // No property stream is given, so this message has no date to report.
  write_msg(root / "meeting.msg", "Pile test results", "The pile capacity is fine.");
  write_file(root / "spec.rtf",
             "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}{\\info{\\title Spec}}"
             "\\f0 Caf\\'e9 concrete\\par {\\*\\generator Hidden;}Grade C32\\u47?40\\par}");
  // The single byte 0xE9 is expected back as the two UTF-8 bytes C3 A9.
  write_file(root / "notes.txt", std::string("Caf\xE9 on site, level 3\n"));  // Windows-1252
  // A little-endian byte-order mark, then "DN300" as five two-byte code units. That is 2 + 5 × 2 =
  // 12 bytes, given explicitly because the embedded NULs would end a C string.
  write_file(root / "utf16.txt", std::string("\xFF\xFE" "D\0N\0" "3\0" "0\0" "0\0", 12));
  // CSV is expected as plain text, with its commas kept.
  write_file(root / "pipes.csv", "id,diameter\nP-7,DN450\n");
  // DXF is written as pairs of group code and value. The layer name in TABLES and the block name
  // in BLOCKS must be found. %%c in TEXT is expected as Ø. The MTEXT chunk (code 3) and the final
  // part (code 1) join, with the {\f...;} formatting stripped and \P turned into a newline. An
  // ATTRIB's tag and value come out as "DWG_NO C-101".
  write_file(root / "sheet.dxf",
             "0\nSECTION\n2\nTABLES\n0\nLAYER\n2\nC-ANNO-TEXT\n0\nENDSEC\n"
             "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n2\nTITLEBLOCK_A1\n0\nENDBLK\n0\nENDSEC\n"
             "0\nSECTION\n2\nENTITIES\n0\nTEXT\n8\n0\n1\nRETAINING WALL %%c300\n"
             "0\nMTEXT\n3\n{\\fArial|b1;General }\n1\nnotes\\Pline two\n"
             "0\nATTRIB\n2\nDWG_NO\n1\nC-101\n0\nENDSEC\n0\nEOF\n");
  // An IFC (STEP) file. The header's FILE_NAME gives author and organisation. The project's name
  // becomes the title, and its description, the site name and the building name must appear in the
  // text.
  write_file(root / "model.ifc",
             "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
             "FILE_NAME('model.ifc','2026-01-05T10:00:00',('B. Designer'),('Acme Eng'),'x','y','');\n"
             "ENDSEC;\nDATA;\n#1=IFCPROJECT('0abc',$,'Harbour Bridge','Stage 2 design',$,$,$,$,$);\n"
             "#2=IFCSITE('1abc',$,'North Pier Site',$,$,$,$,$,$,$,$,$,$,$);\n"
             "#3=IFCBUILDING('2abc',$,'Pump House',$,$,$,$,$,$,$,$,$);\nENDSEC;\nEND-ISO-10303-21;\n");
  // The \f in the PDF phrase pins where page one ends and page two starts.
  return {
      {"report.pdf", {"Borehole groundwater levels C-101", "Revised by GEO-7\fAppendix P03"},
       "Site investigation", 2},
      {"inspection.docx", {"Spalling pier at abutment", "Shop drawings", "Job 21045", "Check cover depth"},
       "Bridge inspection", 3},
      {"drainage.xlsx", {"Rational method", "Runoff coefficient\t0.85", "Catchment area\t12 ha", "Pipes", "DN300"},
       std::nullopt, 2},
      {"kickoff.pptx", {"Culvert upgrade", "Mention the council", "Programme P03"}, std::nullopt, 2},
      {"method.odt", {"Method statement", "Pile capacity", "Recheck with CPT", "Rev C"}, "Piling", 2},
      {"levels.ods", {"Survey", "Benchmark", "12.345"}, std::nullopt, 1},
      {"culvert.eml", {"Culvert headwall", "roads@council.example", "shop drawings", "headwall-C-205.pdf"},
       "Culvert headwall", std::nullopt},
      {"meeting.msg", {"Pile test results", "Council Roads Dept", "Site Office", "pile capacity is fine"},
       "Pile test results", std::nullopt},
      {"spec.rtf", {"Caf\xC3\xA9 concrete", "Grade C32/40"}, "Spec", std::nullopt},
      {"notes.txt", {"Caf\xC3\xA9 on site"}, std::nullopt, std::nullopt},
      {"utf16.txt", {"DN300"}, std::nullopt, std::nullopt},
      {"pipes.csv", {"P-7,DN450"}, std::nullopt, std::nullopt},
      {"sheet.dxf", {"RETAINING WALL \xC3\x98" "300", "General notes\nline two", "DWG_NO C-101", "C-ANNO-TEXT",
                     "TITLEBLOCK_A1"}, std::nullopt, std::nullopt},
      {"model.ifc", {"Harbour Bridge", "Stage 2 design", "North Pier Site", "Pump House", "B. Designer", "Acme Eng"},
       "Harbour Bridge", std::nullopt},
  };
}

// One reader serves all the fixtures in turn. Phrases are matched as substrings, while title and
// pages are compared exactly, so a nullopt expectation fails if the reader reports any value.
TEST(DocumentReader, ReadsTheTextAndMetadataOfEveryFormat) {
  TempDir dir;
  const auto cases = write_format_fixtures(dir.path());
  DocumentReader reader(reader_options());
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two levels of failure: the outer result fails when the reader itself fails (error().reason),
    // while read == false with a reason means this file could not be read.
    auto outcome = reader.read((dir / c.name).string());
    ASSERT_TRUE(outcome) << outcome.error().reason;
    ASSERT_TRUE(outcome->read) << outcome->reason;
    for (const std::string& phrase : c.phrases) {
      EXPECT_NE(outcome->text.find(phrase), std::string::npos) << phrase << " in:\n" << outcome->text;
    }
    EXPECT_EQ(outcome->title, c.title);
    EXPECT_EQ(outcome->pages, c.pages);
  }
  // Field codes and skipped RTF destinations are not text.
  auto docx = reader.read((dir / "inspection.docx").string());
  // The field code "PAGE \* MERGEFORMAT" sat in instrText, beside real text in the same run.
  EXPECT_EQ(docx->text.find("MERGEFORMAT"), std::string::npos);
  auto rtf = reader.read((dir / "spec.rtf").string());
  EXPECT_EQ(rtf->text.find("Hidden"), std::string::npos);
  EXPECT_EQ(rtf->text.find("Arial"), std::string::npos);
  // Pages are apart by one break.
  auto pdf = reader.read((dir / "report.pdf").string());
  // Exactly one form feed for two pages, so breaks go between pages, not after each one.
  EXPECT_EQ(std::count(pdf->text.begin(), pdf->text.end(), '\f'), 1) << pdf->text;
  EXPECT_EQ(reader.started(), 1);  // one reader served every file
}

TEST(DocumentReader, DamagedCopiesOfEveryFormatEachGetAnOutcome) {
  // Bytes of the valid fixtures overwritten at random (a fixed seed, so a failure repeats):
  // whatever the parsers make of them, each file gets its text or its reason, and the core
  // side goes on.
  TempDir dir;
  const auto cases = write_format_fixtures(dir.path());
  std::mt19937 random(20261213);
  // A shorter deadline bounds the time spent on damaged copies that make a parser hang.
  DocumentReader reader(reader_options(std::chrono::seconds(3)));
  int answered = 0;
  for (const FormatCase& c : cases) {
    const std::string original = testing::read_file(dir / c.name);
    for (int copy = 0; copy < 6; ++copy) {
      std::string damaged = original;
      // Between 1 and 16 bytes are overwritten per copy. A write may happen to leave a byte
      // unchanged.
      const int flips = 1 + static_cast<int>(random() % 16);
      for (int k = 0; k < flips; ++k) {
        // Every fixture is non-empty, so the modulo by size is never a division by zero.
        damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
      }
      // The prefix keeps damaged copies from overwriting the valid fixtures. The copy number
      // separates the six copies of one format.
      const fs::path path = dir / ("damaged-" + std::to_string(copy) + "-" + c.name);
      write_file(path, damaged);
      auto outcome = reader.read(path.string());
      SCOPED_TRACE(path.string());
      // Any outcome is accepted, so long as it says something: either text, or a file-level
      // reason.
      if (outcome) {
        EXPECT_TRUE(outcome->read || !outcome->reason.empty());
      } else {
        // A reader that crashed or overran its deadline is acceptable here. reader_missing is not,
        // since the reader program ran for the valid files.
        EXPECT_FALSE(outcome.error().reader_missing) << outcome.error().reason;
        EXPECT_FALSE(outcome.error().reason.empty());
      }
      ++answered;
    }
  }
  // 14 fixtures × 6 copies = 84 outcomes.
  EXPECT_EQ(answered, static_cast<int>(cases.size()) * 6);
  // After all the damage, a valid file still reads, so whatever happened to the reader process,
  // the side that calls it goes on.
  auto after = reader.read((dir / "notes.txt").string());
  ASSERT_TRUE(after) << after.error().reason;
  EXPECT_TRUE(after->read);
}

// A message's top-level property stream: a 32-byte header, then one 16-byte entry per
// property (tag, flags, 8-byte value); times as Windows FILETIMEs.
std::string msg_properties(const std::vector<std::pair<std::uint32_t, std::int64_t>>& times) {
  // The 32-byte header is left as zeros; only its length matters to these cases.
  std::string stream(32, '\0');
  for (const auto& [tag, unix_seconds] : times) {
    // FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 is the number of seconds
    // from 1601 to 1970. So Unix 0 becomes 11644473600 × 10,000,000 ticks, and -86400 still gives
    // a positive FILETIME one day before 1970.
    const std::uint64_t filetime =
        static_cast<std::uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
    char entry[16] = {};
    // Entry layout: tag in bytes 0–3, flags from byte 4, value in bytes 8–15. The bytes left over
    // stay zero from the initialiser.
    std::memcpy(entry, &tag, 4);
    entry[4] = 0x06;  // readable, writable
    std::memcpy(entry + 8, &filetime, 8);
    stream.append(entry, sizeof entry);
  }
  return stream;
}

TEST(DocumentReader, ReadsAnOutlookMessagesDate) {
  // In the "sent" case a subject entry with value 0 comes first, so the reader must pick entries
  // by tag, not by position.
  constexpr std::uint32_t kSent = 0x00390040, kDelivered = 0x0E060040, kSubject = 0x0037001F;
  constexpr std::int64_t kMarch3 = 1772529300;    // 2026-03-03T09:15:00Z
  constexpr std::int64_t kMarch4 = 1772615700;    // 2026-03-04T09:15:00Z
  struct Case {
    const char* name;
    std::optional<std::string> properties;
    // The expected creation time as an ISO-8601 UTC string, or nullopt when the reader must report
    // none.
    std::optional<std::string> created;
  };
  const std::vector<Case> cases{
      {"sent.msg", msg_properties({{kSubject, 0}, {kSent, kMarch3}}), "2026-03-03T09:15:00Z"},
      {"delivered.msg", msg_properties({{kDelivered, kMarch4}}), "2026-03-04T09:15:00Z"},
      // The time it was sent wins over the time it arrived, in whichever order they come.
      {"both.msg", msg_properties({{kDelivered, kMarch4}, {kSent, kMarch3}}), "2026-03-03T09:15:00Z"},
      // Before 1970 is no date; a stream cut inside its header holds none; no stream, none.
      {"ancient.msg", msg_properties({{kSent, -86400}}), std::nullopt},
      {"short.msg", std::string(20, '\0'), std::nullopt},
      {"none.msg", std::nullopt, std::nullopt},
  };
  TempDir dir;
  DocumentReader reader(reader_options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same subject and checks the title, so the property stream must not
    // disturb the other streams.
    write_msg(dir / c.name, "Culvert inspection", "See the photos.", c.properties);
    auto outcome = reader.read((dir / c.name).string());
    ASSERT_TRUE(outcome) << outcome.error().reason;
    ASSERT_TRUE(outcome->read) << outcome->reason;
    EXPECT_EQ(outcome->created, c.created);
    EXPECT_EQ(outcome->title, "Culvert inspection");
  }
}

TEST(DocumentReader, AnOutlookMessageOfThousandsOfNestedStoragesIsReadAndTheReaderLives) {
  // Storages inside storages, 3,000 deep, each named as an attachment: a reader that walks
  // them by recursion would run out of stack.
  TempDir dir;
  const fs::path path = dir / "nested.msg";
  gsf_init();
  GError* error = nullptr;
  GsfOutput* file = gsf_output_stdio_new(path.c_str(), &error);
  ASSERT_NE(file, nullptr);
  GsfOutfile* ole = gsf_outfile_msole_new(file);
  const std::string subject("D\0e\0e\0p\0", 8);  // UTF-16LE
  GsfOutput* stream = gsf_outfile_new_child(ole, "__substg1.0_0037001F", FALSE);
  gsf_output_write(stream, subject.size(), reinterpret_cast<const guint8*>(subject.data()));
  gsf_output_close(stream);
  g_object_unref(stream);
  std::vector<GsfOutput*> storages;
  GsfOutfile* parent = ole;
  // Each level is a storage (TRUE) made inside the previous one. Names are the level in eight hex
  // digits, e.g. level 255 gives "__attach_version1.0_000000FF".
  for (int level = 0; level < 3000; ++level) {
    const std::string name = fmt::format("__attach_version1.0_{:08X}", level);
    // The handles are kept so every storage can be closed after the whole chain exists.
    storages.push_back(gsf_outfile_new_child(parent, name.c_str(), TRUE));
    parent = GSF_OUTFILE(storages.back());
  }
  // Closed from the innermost outward, then the root, so each storage is closed before the one
  // that holds it.
  for (auto it = storages.rbegin(); it != storages.rend(); ++it) {
    gsf_output_close(*it);
    g_object_unref(*it);
  }
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(file);

  DocumentReader reader(reader_options());
  auto outcome = reader.read(path.string());
  ASSERT_TRUE(outcome) << outcome.error().reason;
  ASSERT_TRUE(outcome->read) << outcome->reason;
  EXPECT_EQ(outcome->title, "Deep");
  // A count of one means the reader process neither crashed nor was restarted while walking the
  // 3,000 levels.
  EXPECT_EQ(reader.started(), 1);
}

// Four malformed files and one that does not exist. Each must give a file-level refusal with a
// reason, not a reader failure. "binary.txt" holds a NUL byte, and "photo.jpg" is only a JPEG
// signature.
TEST(DocumentReader, SaysWhyABrokenOrUnknownFileIsNotRead) {
  TempDir dir;
  write_file(dir / "broken.docx", "PK not really a zip");
  write_file(dir / "broken.pdf", "%PDF-1.4 nothing else");
  write_file(dir / "photo.jpg", "\xFF\xD8\xFF");
  write_file(dir / "binary.txt", std::string("ab\0cd", 5));
  DocumentReader reader(reader_options());
  for (const char* name : {"broken.docx", "broken.pdf", "photo.jpg", "binary.txt", "missing.odt"}) {
    SCOPED_TRACE(name);
    auto outcome = reader.read((dir / name).string());
    ASSERT_TRUE(outcome) << outcome.error().reason;
    EXPECT_FALSE(outcome->read);
    EXPECT_FALSE(outcome->reason.empty());
  }
  // All five refusals came from the first reader process, so refusing a file does not cost a
  // restart.
  EXPECT_EQ(reader.started(), 1);
}

TEST(DocumentReader, TheSandboxRefusesSocketsExecAndWrites) {
  DocumentReader reader(reader_options());
  for (const char* probe : {"socket", "exec", "write"}) {
    SCOPED_TRACE(probe);
    // Each probe reports ok with the text of EPERM, which shows the attempt was made inside the
    // reader and refused by the sandbox.
    auto answer = reader.ask(Json{{"probe", probe}});
    ASSERT_TRUE(answer) << answer.error().reason;
    EXPECT_EQ((*answer)["ok"], true) << *answer;
    EXPECT_EQ((*answer)["reason"], "Operation not permitted") << *answer;
  }
  // The memory limit holds: an allocation past 1 GiB fails inside the reader.
  auto memory = reader.ask(Json{{"probe", "memory"}});
  ASSERT_TRUE(memory) << memory.error().reason;
  EXPECT_EQ((*memory)["ok"], true) << *memory;
  // Checked on the host: had the write probe got through, this file would exist.
  EXPECT_FALSE(fs::exists("/tmp/corvina-extract-probe"));
}

TEST(DocumentReader, AHangIsKilledAtTheDeadlineAndACrashIsReportedThenANewReaderGoesOn) {
  TempDir dir;
  write_file(dir / "after.txt", "still read after the kill");
  // The 700 ms deadline is what the expected error message below quotes.
  DocumentReader reader(reader_options(std::chrono::milliseconds(700)));
  const auto started = std::chrono::steady_clock::now();
  auto hang = reader.ask(Json{{"probe", "hang"}});
  // A killed reader gives an outer error, not a file-level outcome.
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().reason, "reading it took longer than 700 milliseconds");
  // A hang that is never killed never answers; the wide bound only keeps a loaded machine's
  // slow start of the reader from failing a kill that did come.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A crash is also an outer error; its reason must mention "crashed".
  auto crash = reader.ask(Json{{"probe", "crash"}});
  ASSERT_FALSE(crash);
  EXPECT_NE(crash.error().reason.find("crashed"), std::string::npos) << crash.error().reason;
  auto after = reader.read((dir / "after.txt").string());
  ASSERT_TRUE(after) << after.error().reason;
  EXPECT_EQ(after->text, "still read after the kill");
  // Three processes: the first was killed at the hang, the second crashed, and the third read the
  // file.
  EXPECT_EQ(reader.started(), 3);
}

TEST(DocumentReader, AReaderKeptFromTheProcessorByOtherWorkIsNotKilledAtTheDeadline) {
  // Skipped without /proc/self/schedstat, because the test depends on the kernel tracking how long
  // a task waits for the processor.
  if (!fs::exists("/proc/self/schedstat")) GTEST_SKIP() << "the kernel keeps no waiting times";
  // This thread, the reader it starts and a busy thread of normal priority share one
  // processor: the reader, at the lowest priority, gets a sliver of it, so its 10 ms of work
  // take several times the deadline on the clock, through no fault of what it reads.
  cpu_set_t before;
  // Saves the thread's allowed processors so they can be restored after the test.
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  // Finds the lowest-numbered allowed processor. The set cannot be empty, since this thread is
  // running on one of them.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Pins this thread to that one processor. A thread or process it starts afterwards inherits the
  // restriction.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::atomic<bool> done{false};
  // Spins at normal priority on the same processor, taking most of its time from the low-priority
  // reader.
  std::thread busy([&] {
    while (!done) {
    }
  });
  // A 200 ms deadline, measured against a spin probe that needs about 10 ms of processor time.
  DocumentReader reader(reader_options(std::chrono::milliseconds(200)));
  const auto started = std::chrono::steady_clock::now();
  auto spun = reader.ask(Json{{"probe", "spin"}});
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  busy.join();
  // Restores the saved affinity before any assertion can end the test.
  sched_setaffinity(0, sizeof before, &before);
  ASSERT_TRUE(spun) << spun.error().reason;
  // The spin probe finished and answered, so the reader was not killed for time it spent waiting
  // rather than running.
  EXPECT_EQ((*spun)["reason"], "spun");
  EXPECT_GT(took, std::chrono::milliseconds(200));  // it did run past the deadline
  // Still the first process: no kill and no restart happened.
  EXPECT_EQ(reader.started(), 1);
}

TEST(DocumentReader, RefusesZipBombsAndExpandsNoEntities) {
  TempDir dir;
  // 64 MiB of one letter compresses about a thousandfold: past the ratio bound.
  const std::string flood(64u << 20, 'a');
  // Roughly 64 MiB of document XML behind a small compressed member, so the read must stop on the
  // ratio, not run out of memory.
  write_zip(dir / "bomb.docx", {{"word/document.xml", "<w:document><w:t>" + flood + "</w:t></w:document>"}});
  // A chain of entities: lol1 is ten "lol"s (30 bytes), and each later one is ten of the one
  // before, so lol9 would expand to 3 × 10^9 bytes.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  // `ext` refers to a local file. Expanding it would copy that file's contents into the text.
  laughs += "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><w:document><w:p><w:t>&lol9; "
            "&ext; plain words</w:t></w:p></w:document>";
  write_zip(dir / "laughs.docx", {{"word/document.xml", laughs}});
  DocumentReader reader(reader_options());
  auto bomb = reader.read((dir / "bomb.docx").string());
  ASSERT_TRUE(bomb) << bomb.error().reason;
  // The bomb is refused as a file-level outcome, with "zip bomb" in its reason.
  EXPECT_FALSE(bomb->read);
  EXPECT_NE(bomb->reason.find("zip bomb"), std::string::npos) << bomb->reason;
  auto laughed = reader.read((dir / "laughs.docx").string());
  ASSERT_TRUE(laughed) << laughed.error().reason;
  // The entity file is still read. Its literal words come through while neither entity is
  // expanded, which is why the text stays under 100 bytes and holds no "root:".
  EXPECT_TRUE(laughed->read) << laughed->reason;
  EXPECT_NE(laughed->text.find("plain words"), std::string::npos);
  EXPECT_LT(laughed->text.size(), 100u) << laughed->text;
  EXPECT_EQ(laughed->text.find("root:"), std::string::npos);
}

// The full-text index filled from an added folder, through the same steps the window takes.
class DocumentIndex : public ::testing::Test {
 protected:
  // The root folder must exist before a test writes into it and adds it as a folder to scan.
  void SetUp() override {
    root = dir / "Projects";
    fs::create_directories(root);
  }
  // Adds the folder through the same command the window sends.
  void add_root() {
    auto added = testing::call(app, "add_scan_root", Json{{"path", root.string()}}.dump());
    ASSERT_TRUE(added.ok) << added.value;
  }
  // Records file names and sizes into the files rows. It must run before fill(), because reading
  // works from those rows.
  void index_names() {
    auto summary = run_full_index(*app.state);
    ASSERT_TRUE(summary) << summary.error();
  }
  // Reads documents not yet read, skipping the given folders. On error the test is marked failed
  // and an empty summary (zero counts) is returned.
  DocumentFillSummary fill(const std::vector<std::string>& skipped = {}) {
    auto filled = fill_document_texts(*app.state, reader, skipped);
    EXPECT_TRUE(filled) << filled.error();
    return filled.value_or(DocumentFillSummary{});
  }
  // Returns the first column of the first row, or -1 when the query gives no row.
  std::int64_t count(const std::string& sql) {
    auto guard = app.state->lock();
    auto statement = guard->db().prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    auto row = statement->step();
    return row && *row ? statement->column_int(0) : -1;
  }
  // The query is spliced into the SQL inside single quotes, so it must not contain one. Double
  // quotes inside it make an FTS5 phrase.
  std::int64_t matches(const std::string& query) {
    return count("SELECT COUNT(*) FROM document_text_index WHERE document_text_index MATCH '" +
                 query + "'");
  }
  // Documents in the full-text index itself (its own record of sizes: one row per document
  // indexed, whatever the content table holds).
  std::int64_t indexed() { return count("SELECT COUNT(*) FROM document_text_index_docsize"); }
  // FTS5's own check of the index against the stored texts, word for word: a row dropped or
  // moved without its old words handed over leaves words the stored texts do not hold.
  void expect_index_matches_texts(const char* when) {
    auto guard = app.state->lock();
    // The statement fails, and so does the expectation, if the index and the stored texts
    // disagree.
    EXPECT_TRUE(guard->db().execute("INSERT INTO document_text_index (document_text_index, rank) "
                                    "VALUES ('integrity-check', 1)"))
        << when;
  }
  // Asks for a file's text through the same command the window uses, and returns the answer as
  // sent.
  Json file_text(const fs::path& path) {
    auto answer = testing::call(app, "get_file_text", Json{{"path", path.string()}}.dump());
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }

  // Members are built in declaration order: the folder first, then the app opened inside it, then
  // the reader. They are destroyed in reverse, so the folder goes last.
  TempDir dir;
  Application app = testing::open_test_app(dir);
  DocumentReader reader{reader_options()};
  fs::path root;
};

TEST_F(DocumentIndex, ReadsNewAndChangedDocumentsOnlyAndFindsCodesAndNumbers) {
  write_file(root / "a/report.pdf", make_pdf({"Borehole groundwater levels C-101 job 21045"}, "Report"));
  write_file(root / "a/notes.txt", "Sheet P03 of the 21045-S-200 set");
  write_file(root / "a/photo.jpg", "not a document");
  write_file(root / "a/broken.docx", "not a zip");
  add_root();
  index_names();
  auto first = fill();
  // The PDF and the text file are read, and the broken .docx is unreadable. The .jpg is not a
  // document, so it is never tried.
  EXPECT_EQ(first.read, 2);
  EXPECT_EQ(first.unreadable, 1);
  // Three rows: two read plus one unreadable. The non-document gets no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_texts"), 3);

  // A code is found both as a quoted phrase and as one joined lower-case word: "C-101" and c101,
  // "21045-S-200" and 21045s200.
  for (const char* query : {"\"C-101\"", "c101", "P03", "21045", "borehole AND groundwater",
                            "\"21045-S-200\"", "21045s200"}) {
    EXPECT_EQ(matches(query) > 0, true) << query;
  }
  EXPECT_EQ(matches("culvert"), 0);

  // Nothing changed: nothing is read again, the unreadable file included.
  const int readers = reader.started();
  auto second = fill();
  EXPECT_EQ(second.read + second.unreadable, 0);
  EXPECT_EQ(reader.started(), readers);

  // A changed file (new size and time) is read again; its old text is replaced.
  write_file(root / "a/notes.txt", "Now about the culvert headwall");
  // times[0] (access) is left as it is with UTIME_OMIT, and times[1] sets the modification time to
  // 2000000000 seconds. The rewrite has already changed the size.
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root / "a/notes.txt").c_str(), times, 0), 0);
  // Re-indexing stores the new size and time on the file's row. That is how the next fill finds
  // the file changed.
  index_names();
  auto third = fill();
  EXPECT_EQ(third.read, 1);
  EXPECT_EQ(third.unreadable, 0);
  EXPECT_EQ(matches("culvert"), 1);
  // The old words are gone from the index, not just joined by the new ones.
  EXPECT_EQ(matches("P03"), 0);

  const Json read = file_text(root / "a/report.pdf");
  EXPECT_EQ(read["status"], "read");
  EXPECT_EQ(read["title"], "Report");
  // The PDF was made from one page text, so it has 1 page.
  EXPECT_EQ(read["pages"], 1);
  EXPECT_NE(read["text"].get<std::string>().find("Borehole"), std::string::npos);
  const Json failed = file_text(root / "a/broken.docx");
  EXPECT_EQ(failed["status"], "could not be read");
  EXPECT_NE(failed["reason"].get<std::string>().find("zip"), std::string::npos) << failed;
  EXPECT_EQ(file_text(root / "a/photo.jpg")["status"], "not a document");
  write_file(root / "a/later.odt", "x");
  // Written after the last indexing and fill, so it has no outcome yet and shows as waiting.
  EXPECT_EQ(file_text(root / "a/later.odt")["status"], "waiting");
}

TEST_F(DocumentIndex, TextGoesWithTheFileRowAndFollowsCorvinasOwnMoves) {
  write_file(root / "keep.txt", "Pile capacity worked out for pier 4");
  write_file(root / "gone.txt", "Temporary works design");
  add_root();
  index_names();
  // Both text files are read.
  EXPECT_EQ(fill().read, 2);

  expect_index_matches_texts("after reading");

  fs::remove(root / "gone.txt");
  index_names();
  // Deleting the file and re-indexing removes its row. Its text row and its index entry go with
  // it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_texts"), 1);
  EXPECT_EQ(matches("temporary"), 0);
  // The index's own count of documents drops too, not just the stored texts.
  EXPECT_EQ(indexed(), 1);
  expect_index_matches_texts("after a file's row is deleted");

  // A move Corvina makes carries the text to the new row: nothing is read again.
  fs::create_directories(root / "Calcs");
  fs::rename(root / "keep.txt", root / "Calcs/keep.txt");
  {
    auto guard = app.state->lock();
    // Moves the row the way the app records its own moves. The text row is expected to follow
    // without another reading.
    ASSERT_TRUE(move_file_row(guard->db(), (root / "keep.txt").string(), root / "Calcs/keep.txt",
                              root.string(), false));
  }
  EXPECT_EQ(file_text(root / "Calcs/keep.txt")["status"], "read");
  auto after = fill();
  // The moved file is not read again.
  EXPECT_EQ(after.read + after.unreadable, 0);
  EXPECT_EQ(matches("pier"), 1);
  // The index row is keyed by the file's id, so the words must be found under the id the file has
  // now.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_text_index WHERE document_text_index MATCH "
                  "'pier' AND rowid = (SELECT id FROM files WHERE name = 'keep.txt')"),
            1)
      << "the words are found under the moved file's row";
  EXPECT_EQ(indexed(), 1);
  expect_index_matches_texts("after a move");

  // A removed folder takes its documents' text along.
  auto roots = testing::call(app, "list_scan_roots");
  // Removes the only folder by the id the list returns.
  auto removed = testing::call(app, "remove_scan_root", Json{{"id", roots.value[0]["id"]}}.dump());
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_texts"), 0);
  EXPECT_EQ(indexed(), 0);
  EXPECT_EQ(matches("pier"), 0);
  expect_index_matches_texts("after the folder is removed");
}

TEST_F(DocumentIndex, ALongTextIsKeptCompressedAndShownBySnippetsAndItsFirstCharacters) {
  // Megabytes of text: the reader's answer arrives in many pieces, and the stored body is a
  // fraction of it. The words to find lie on the last page.
  std::string text = "Geotechnical report for job 21045\n";
  // Grows the text until it reaches at least 3 MiB (3u << 20 = 3,145,728 bytes).
  for (int line = 0; text.size() < (3u << 20); ++line) {
    text += fmt::format("Line {} of the borehole log: clay, sand and gravel at depth {} m.\n",
                        line, line % 40);
  }
  // The form feed starts page 2, the only page that mentions "culvert" in this file.
  text += "\fThe groundwater rose to the culvert invert at BH-7 during the storm.\n";
  write_file(root / "log.txt", text);
  write_file(root / "short.txt", "Culvert headwall, page one\fand the wingwalls on page two");
  add_root();
  index_names();
  ASSERT_EQ(fill().read, 2);

  // Ordered largest first, so the first row is the log. Its recorded size must equal the original
  // length even though the body is compressed.
  EXPECT_EQ(count("SELECT text_bytes FROM document_texts WHERE body IS NOT NULL ORDER BY "
                  "text_bytes DESC"),
            static_cast<std::int64_t>(text.size()));
  // The stored body must be under a quarter of the text's length.
  EXPECT_LT(count("SELECT MAX(length(body)) FROM document_texts"),
            static_cast<std::int64_t>(text.size() / 4))
      << "the text is stored compressed";
  // The index has no content table of its own; its text lives only in the compressed bodies.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'document_text_index_content'"), 0)
      << "the index keeps no copy of its own";
  EXPECT_EQ(matches("invert AND culvert"), 1);

  std::unordered_map<std::int64_t, DocumentSnippet> snippets;
  const std::int64_t log_id = count("SELECT id FROM files WHERE name = 'log.txt'");
  const std::int64_t short_id = count("SELECT id FROM files WHERE name = 'short.txt'");
  {
    auto guard = app.state->lock();
    // Both files match, one with "Culvert" capitalised, so matching ignores case.
    auto ids = match_documents(guard->db(), "culvert");
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), 2u);
    auto made = document_snippets(guard->db(), fts_phrase("culvert"), *ids);
    ASSERT_TRUE(made) << made.error();
    snippets = std::move(*made);
  }
  ASSERT_TRUE(snippets.contains(log_id) && snippets.contains(short_id));
  EXPECT_NE(snippets[log_id].text.find("groundwater rose to the culvert invert"), std::string::npos)
      << snippets[log_id].text;
  // One form feed comes before the match, so the snippet's page is 2.
  EXPECT_EQ(snippets[log_id].page, 2);
  EXPECT_EQ(snippets[log_id].words, std::vector<std::string>{"culvert"});
  // The short file matches before its form feed, so the page is 1.
  EXPECT_EQ(snippets[short_id].page, 1);

  const Json shown = file_text(root / "log.txt");
  EXPECT_EQ(shown["status"], "read");
  // The log is plain ASCII, so its first 4,000 characters are its first 4,000 bytes.
  EXPECT_EQ(shown["text"], text.substr(0, 4000)) << "its first 4,000 characters";
  EXPECT_EQ(file_text(root / "short.txt")["text"],
            "Culvert headwall, page one\fand the wingwalls on page two");
  expect_index_matches_texts("after reading");
}

// An index written before texts were kept compressed: every name and the outcomes of files
// that could not be read stay; the texts read are dropped and read again in the background.
TEST(DocumentIndexMigration, NamesStayAndTextsOfTheEarlierIndexAreReadAgain) {
  TempDir dir;
  const fs::path root = dir / "Projects";
  write_file(root / "calc.txt", "Pile capacity of pier four");
  write_file(root / "broken.docx", "not a zip");
  {
    fs::create_directories(dir / "data");
    auto db = Database::open(dir / "data" / "corvina.sqlite");
    ASSERT_TRUE(db);
    // Applies only the first five migration steps, giving the schema the earlier index used.
    ASSERT_TRUE(migrate_schema(*db, migration_steps().first(5)));
    // The root path is spliced into the SQL in quotes, so it must not contain a single quote.
    ASSERT_TRUE(db->execute("INSERT INTO scan_roots (path, added_at) VALUES ('" + root.string() +
                            "', 1700000000)"));
    ASSERT_TRUE(upsert_file_record(*db, root / "calc.txt", root.string()));
    ASSERT_TRUE(upsert_file_record(*db, root / "broken.docx", root.string()));
    // As the earlier version stored them: the text in the index's own content.
    ASSERT_TRUE(db->execute(
        "INSERT INTO document_texts (file_id, size_bytes, modified_at, status, reason, title, "
        "text_bytes, truncated, read_at) SELECT id, size_bytes, modified_at, CASE name WHEN "
        "'calc.txt' THEN 'read' ELSE 'could not be read' END, CASE name WHEN 'calc.txt' THEN "
        "NULL ELSE 'the file is not a zip archive' END, NULL, 26, 0, 1700000000 FROM files;"
        "INSERT INTO document_text_index (rowid, title, body, codes) SELECT id, '', 'Pile "
        "capacity of pier four', '' FROM files WHERE name = 'calc.txt'"));
  }

  // Opening the app runs the remaining migrations on this database.
  Application app = testing::open_test_app(dir);
  const auto count = [&](const std::string& sql) {
    auto guard = app.state->lock();
    auto statement = guard->db().prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    auto row = statement->step();
    return row && *row ? statement->column_int(0) : -1;
  };
  const auto file_text = [&](const fs::path& path) {
    return testing::call(app, "get_file_text", Json{{"path", path.string()}}.dump()).value;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
  auto roots = testing::call(app, "list_scan_roots");
  ASSERT_TRUE(roots.ok) << roots.value;
  EXPECT_EQ(roots.value[0]["path"], root.string());
  // The earlier text was dropped, so the file waits to be read again.
  EXPECT_EQ(file_text(root / "calc.txt")["status"], "waiting");
  const Json broken = file_text(root / "broken.docx");
  EXPECT_EQ(broken["status"], "could not be read");
  // The unreadable outcome and its exact reason survive the migration.
  EXPECT_EQ(broken["reason"], "the file is not a zip archive");

  DocumentReader reader(reader_options());
  auto filled = fill_document_texts(*app.state, reader, {});
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->read, 1);
  EXPECT_EQ(filled->unreadable, 0) << "a file that could not be read is not tried again";
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_text_index WHERE document_text_index MATCH 'pier'"), 1);
  EXPECT_EQ(file_text(root / "calc.txt")["text"], "Pile capacity of pier four");
  auto guard = app.state->lock();
  // The rebuilt index agrees with the texts read again.
  EXPECT_TRUE(guard->db().execute(
      "INSERT INTO document_text_index (document_text_index, rank) VALUES ('integrity-check', 1)"));
}

TEST_F(DocumentIndex, SettingsTurnReadingOffEntirelyOrForOneFolder) {
  write_file(root / "spec.txt", "Concrete grade C32/40");
  add_root();
  index_names();
  auto settings = testing::call(app, "get_settings");
  ASSERT_TRUE(settings.ok) << settings.value;
  // Defaults: reading is on, no folders are skipped, dxf is among the types, and the settings
  // carry an "ai" section too.
  EXPECT_EQ(settings.value["documents"]["read"], true);
  EXPECT_EQ(settings.value["documents"]["skipped_folders"], Json::array());
  EXPECT_NE(settings.value["documents"]["types"].dump().find("\"dxf\""), std::string::npos);
  EXPECT_TRUE(settings.value.contains("ai"));

  // Saves only the documents section.
  auto saved = testing::call(app, "save_settings",
                             Json{{"documents", {{"read", true}, {"skipped_folders", {root.string()}}}}}.dump());
  ASSERT_TRUE(saved.ok) << saved.value;
  // The "ai" section is still there, so a partial save keeps sections it does not name.
  EXPECT_TRUE(saved.value.contains("ai"));
  // Returns the folders to skip while reading is on, and nothing when it is off (checked below).
  const auto skipped = document_reading_choice(app.data_dir);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, std::vector<std::string>{root.string()});
  EXPECT_EQ(fill(*skipped).read, 0);
  // A skipped file gets this reason instead of text.
  EXPECT_EQ(file_text(root / "spec.txt")["reason"], "documents in this folder are not read");

  ASSERT_TRUE(testing::call(app, "save_settings", R"({"documents": {"read": false}})").ok);
  EXPECT_FALSE(document_reading_choice(app.data_dir));
  auto status = testing::call(app, "index_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["documents_enabled"], false);
  // With reading off, nothing counts as waiting.
  EXPECT_EQ(status.value["documents_waiting"], 0);

  ASSERT_TRUE(testing::call(app, "save_settings", R"({"documents": {"read": true}})").ok);
  status = testing::call(app, "index_status");
  // Turned back on, the skipped file counts as waiting again, so a skip is not a final outcome.
  EXPECT_EQ(status.value["documents_waiting"], 1);
  EXPECT_EQ(fill().read, 1);
  status = testing::call(app, "index_status");
  EXPECT_EQ(status.value["documents_read"], 1);
  EXPECT_EQ(status.value["documents_waiting"], 0);
}

TEST_F(DocumentIndex, TheLongLivedProcessReadsInTheBackground) {
  write_file(root / "letter.txt", "About the rational method");
  add_root();
  // The services index and read on their own; this test never calls index_names() or fill().
  start_long_lived_services(app);
  Json status;
  // Polls up to 200 times at 50 ms, about 10 seconds.
  for (int i = 0; i < 200; ++i) {
    status = testing::call(app, "index_status").value;
    if (status["documents_read"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stops the services whether or not the poll saw the file read, before the final checks.
  stop_long_lived_services(app);
  EXPECT_EQ(status["documents_read"], 1) << status;
  EXPECT_EQ(status["documents_waiting"], 0) << status;
  EXPECT_EQ(matches("rational"), 1);
}

TEST_F(DocumentIndex, WhileWatchedAChangedDocumentIsReadAgainAndCorvinasOwnMoveKeepsItsText) {
  write_file(root / "a/notes.txt", "About the rational method");
  write_file(root / "a/calc.txt", "Pile capacity of pier four");
  add_root();
  start_long_lived_services(app);
  const auto status = [&] { return testing::call(app, "index_status").value; };
  // Up to 300 tries at 50 ms, about 15 seconds, plus one last check after the loop.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  };
  // Waits until the watcher is running and both files have been read.
  ASSERT_TRUE(eventually([&] {
    const Json now = status();
    return now["watching"] == true && now["documents_read"] == 2;
  })) << status();

  // Rewritten in place (new size and time): the watcher updates the row, and the new text
  // replaces the old.
  write_file(root / "a/notes.txt", "Now about the culvert headwall");
  EXPECT_TRUE(eventually([&] { return matches("culvert") == 1 && matches("rational") == 0; }))
      << status();

  // The other file's words change on disk with its size and time kept, so a second reading
  // would show: Corvina's own move must carry the text it has, not read the file again.
  const fs::path calc = root / "a/calc.txt";
  const auto kept_time = fs::last_write_time(calc);
  write_file(calc, "Pile capacity of pier five");
  // "four" and "five" have the same length, so the size stays 26 bytes, and restoring the time
  // makes the file look unchanged on disk.
  fs::last_write_time(calc, kept_time);
  // Moves the file into "Calcs" through the same cleanup command the window sends.
  auto moved = testing::call(
      app, "execute_cleanup_suggestion",
      Json{{"suggestion", organize_test::suggestion_json(
                              "move", Json::array({organize_test::file_json(calc, root.string())}),
                              nullptr, "Calcs")},
           {"remark", nullptr}}
          .dump());
  ASSERT_TRUE(moved.ok) << moved.value;
  // The move reports where the file ended up.
  const fs::path moved_to = moved.value["files"][0]["new_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(moved_to)) << moved.value;
  // A file made after the move is read in a pass that comes after the watcher saw the move:
  // once it is found, that pass would have read the moved file too.
  write_file(root / "a/later.txt", "Sentinel words");
  EXPECT_TRUE(eventually([&] { return matches("sentinel") == 1 && status()["pending_folders"] == 0; }))
      << status();
  stop_long_lived_services(app);
  // The old words are still found and the new ones are not, so the move carried the stored text
  // and did not read the file again.
  EXPECT_EQ(matches("four"), 1);
  EXPECT_EQ(matches("five"), 0);
  const Json text = file_text(moved_to);
  EXPECT_EQ(text["status"], "read") << text;
  EXPECT_NE(text["text"].get<std::string>().find("pier four"), std::string::npos) << text;
  // Three text rows: notes, the moved calc and later.txt.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_texts"), 3);
}

}  // namespace
}  // namespace corvina
