// The preview beside the results: the shared thumbnail cache (found, refused, written), the
// reader making pictures of PDFs and images in its sandbox, and get_file_preview end to end.
#include <glib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include "app/file_previews.h"
#include "document_fixtures.h"
#include "indexing/document_fill.h"
#include "indexing/document_reader.h"
#include "indexing/full_index.h"
#include "indexing/thumbnail_cache.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;
using testing::make_pdf;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// A small RGB PNG written with libpng, with tEXt chunks before the pixels (`head`) and after
// them (`tail`), as different writers place them.
std::string make_png(int width, int height, const std::vector<std::pair<std::string, std::string>>& head,
                     const std::vector<std::pair<std::string, std::string>>& tail = {}) {
  // The PNG is built entirely in memory: libpng hands each encoded block to the write callback,
  // which appends it to out, so the returned string is the complete file in write order.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        // png_get_io_ptr gives back the &out passed to png_set_write_fn, so every block lands at
        // the end of the same string.
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), length);
      },
      nullptr);
  // The entries point into the caller's strings through const_cast, since png_text's fields are
  // non-const char*, so head and tail must stay alive while the lists are in use, which they do
  // for the whole function.
  const auto texts = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<::png_text> list(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      list[i].compression = PNG_TEXT_COMPRESSION_NONE;
      list[i].key = const_cast<char*>(pairs[i].first.c_str());
      list[i].text = const_cast<char*>(pairs[i].second.c_str());
    }
    return list;
  };
  // 8 bits per channel, RGB and no interlacing mean rows are written top to bottom at 3 bytes per
  // pixel, which is the layout the row buffer below fills.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  auto before = texts(head);
  // Text set on info before png_write_info goes out ahead of the pixel data, which gives the head
  // placement.
  if (!before.empty()) png_set_text(png, info, before.data(), static_cast<int>(before.size()));
  png_write_info(png, info);
  // The width is widened to size_t before multiplying by 3 bytes per pixel.
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A gradient: red rises across x and green down y, with blue fixed. For width 12 and x 6,
      // red is 6*255/12 = 127. Since x < width, the value stays below 255.
      row[3 * x] = static_cast<png_byte>(x * 255 / width);
      row[3 * x + 1] = static_cast<png_byte>(y * 255 / height);
      row[3 * x + 2] = 128;
    }
    png_write_row(png, row.data());
  }
  // A second info struct passed to png_write_end puts the tail text after the pixels, where the
  // cache reader must also look.
  png_infop end = png_create_info_struct(png);
  auto after = texts(tail);
  if (!after.empty()) png_set_text(png, end, after.data(), static_cast<int>(after.size()));
  png_write_end(png, end);
  png_destroy_info_struct(png, &end);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A 24-bit BMP (decoded by one of gdk-pixbuf's loader modules, not a built-in one).
std::string make_bmp(int width, int height) {
  // BMP rows are padded to a multiple of 4 bytes. Width 5 gives 15 bytes, and (15+3)/4*4 = 16.
  // Width 300 gives 900 bytes, already a multiple of 4.
  const int row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = static_cast<std::uint32_t>(row * height);
  std::string out;
  // BMP fields are little-endian, so the low byte is written first.
  const auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xFF); out += static_cast<char>(v >> 8); };
  const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
  out += "BM";
  // The file header holds the total size, a zero for the two reserved halves, and the offset 54
  // where the pixels start: the 14-byte file header plus the 40-byte info header.
  u32(54 + pixels); u32(0); u32(54);
  // The info header holds its own size 40, the width and height, one plane, 24 bits per pixel, no
  // compression, the pixel byte count, two resolution fields and zero palette counts.
  u32(40); u32(width); u32(height); u16(1); u16(24); u32(0); u32(pixels); u32(2835); u32(2835); u32(0); u32(0);
  // Every pixel and padding byte gets the same value, because the tests only check the size the
  // reader reports.
  out.append(pixels, '\x60');
  return out;
}

// Seconds from stat, compared against the index's modified_at and the Thumb::MTime text written
// into stored pictures.
std::int64_t mtime_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mtime;
}

// The 8-byte signature, the 4-byte chunk length and the 4-byte chunk type come before the width,
// which is why the offsets are 16 and 20.
std::pair<int, int> png_size(const std::string& png) {
  // IHDR: width and height, big-endian, at bytes 16 and 20.
  const auto be = [&](std::size_t at) {
    // Each byte is cast to unsigned char before shifting, so a byte of 0x80 or above cannot
    // sign-extend into the higher bits.
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {be(16), be(20)};
}

// lstat reports the entry itself rather than a symlink's target. The 07777 mask drops the
// file-type bits, so the result compares directly with 0600 or 0700.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The paths cover spaces, reserved punctuation, non-ASCII letters and bytes that are not UTF-8, so
// file_uri must escape exactly what GLib escapes.
TEST(ThumbnailCache, NamesFilesAsGlibAndTheFileManagersDo) {
  for (const std::string& path : std::vector<std::string>{"/home/ann/Projects/plan.pdf", "/srv/Job 21045/C-101 rev#2 (final).pdf",
                                 "/a/50% done;v=2?x.png", "/a/Ångström/straße ✓.jpg", "/a/!$&'*+,:=@_~-.png",
                                 "/a/[x]{y}|z^`\"<>\\.tif", std::string("/a/bad\xff\xfe name.bmp")}) {
    SCOPED_TRACE(path);
    gchar* expected = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(file_uri(path), expected);
    g_free(expected);
  }
  // The name is the MD5 of the URI (the worked example freedesktop publishes for its cache).
  EXPECT_EQ(thumbnail_file_name("file:///home/jens/photos/me.png"), "c6ee772d9e49320e97ec29a7eb5b1697.png");
}

// Each case writes one picture under the file's cache name and looks it up with mtime 1700000000.
// It is used only when Thumb::URI matches uri and Thumb::MTime matches that mtime, whether the
// chunks sit before or after the pixels.
TEST(ThumbnailCache, UsesOnlyAPictureOfThisFileAsItIsNow) {
  TempDir dir;
  const fs::path cache = dir.path() / "thumbnails";
  const std::string uri = file_uri("/srv/jobs/plan.pdf");
  const std::string name = thumbnail_file_name(uri);
  struct Case {
    const char* what;
    const char* folder;
    std::vector<std::pair<std::string, std::string>> head, tail;
    bool used;
  };
  const std::vector<Case> cases{
      {"current, chunks before the pixels", "normal", {{"Thumb::URI", uri}, {"Thumb::MTime", "1700000000"}}, {}, true},
      {"current, chunks after the pixels", "large", {}, {{"Thumb::URI", uri}, {"Thumb::MTime", "1700000000"}}, true},
      {"made before the file last changed", "normal", {{"Thumb::URI", uri}, {"Thumb::MTime", "1600000000"}}, {}, false},
      {"of another file under the same name", "normal", {{"Thumb::URI", "file:///srv/jobs/other.pdf"}, {"Thumb::MTime", "1700000000"}}, {}, false},
      {"without the chunks", "large", {{"Software", "x"}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cache is cleared before each case, so a picture left in the other size folder by an
    // earlier case cannot be found.
    fs::remove_all(cache);
    const std::string png = make_png(12, 8, c.head, c.tail);
    write_file(cache / c.folder / name, png);
    const auto found = find_cached_thumbnail(cache, uri, 1700000000);
    EXPECT_EQ(found.has_value(), c.used);
    if (found) {
      // A used picture is handed back byte for byte as stored.
      EXPECT_EQ(*found, png);
    }
  }
  // Not a PNG at all (a truncated write of another program): not used, no fault.
  fs::remove_all(cache);
  // Cutting the file at 40 bytes leaves the signature and header but nothing after them, so the
  // lookup must reject it rather than fail.
  write_file(cache / "large" / name, make_png(12, 8, {{"Thumb::URI", uri}}).substr(0, 40));
  EXPECT_FALSE(find_cached_thumbnail(cache, uri, 1700000000));
}

TEST(ThumbnailCache, StoresAPrivatePictureUnderItsNameWithNothingLeftBehind) {
  TempDir dir;
  // Neither thumbnails nor its parent exists yet, so store_thumbnail has to create every level.
  const fs::path cache = dir.path() / "cache" / "thumbnails";  // ~/.cache missing too
  const std::string uri = file_uri("/srv/jobs/plan.pdf");
  const std::string png = make_png(4, 4, {{"Thumb::URI", uri}, {"Thumb::MTime", "42"}});
  ASSERT_TRUE(store_thumbnail(cache, ThumbnailSize::large, uri, png));
  ASSERT_TRUE(store_thumbnail(cache, ThumbnailSize::large, uri, png));  // replaced, not refused
  const fs::path stored = cache / "large" / thumbnail_file_name(uri);
  EXPECT_EQ(read_file(stored), png);
  // The stored picture is readable only by its owner, and the folders it creates are private to
  // the owner too.
  EXPECT_EQ(mode_of(stored), 0600u);
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(cache / "large"), 0700u);
  // Exactly one entry in large after two stores: no temporary file is left beside the picture.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache / "large"), fs::directory_iterator()), 1);
  EXPECT_EQ(find_cached_thumbnail(cache, uri, 42), png);
  // A cache folder that cannot be written answers why, naming it.
  const fs::path blocked = dir.path() / "blocked";
  // A regular file stands where the folder should be, so creating thumbnails under it fails, and
  // the error must name the path.
  write_file(blocked, "a file where the folder would be");
  auto refused = store_thumbnail(blocked / "thumbnails", ThumbnailSize::large, uri, png);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("blocked"), std::string::npos) << refused.error();
}

// Defaults to a 5-second deadline. Tests of hangs pass a shorter one.
DocumentReaderOptions reader_options(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  DocumentReaderOptions options = testing::built_reader_options(deadline);
  options.interactive = true;  // as the preview starts it
  return options;
}

// Expected sizes fit the longer side to 256. Photo 640x320 becomes 256x128, scan 300x600 becomes
// 128x256, and icon 40x30 stays as it is. The BMP named .png comes out 20x10, so the content
// decides the type, not the extension.
TEST(ReaderThumbnails, PicturesPdfsAndImagesInTheSandboxWithTheCachesChunks) {
  TempDir dir;
  write_file(dir.path() / "report.pdf", make_pdf({"Borehole log", "Appendix"}, "Site report"));
  write_file(dir.path() / "photo.png", make_png(640, 320, {}));
  write_file(dir.path() / "icon.PNG", make_png(40, 30, {}));
  write_file(dir.path() / "scan.bmp", make_bmp(300, 600));
  write_file(dir.path() / "named-png-but-bmp.png", make_bmp(20, 10));
  struct Case {
    const char* name;
    int width, height;
  };
  DocumentReader reader{reader_options()};
  // Letter paper (612 x 792 points) at 256 pixels high; images fit 256 and small ones stay.
  for (const Case& c : std::vector<Case>{{"report.pdf", 198, 256}, {"photo.png", 256, 128},
                                         {"icon.PNG", 40, 30}, {"scan.bmp", 128, 256},
                                         {"named-png-but-bmp.png", 20, 10}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    const std::string uri = file_uri(path);
    // The outer result fails only when the reader itself fails. A file that cannot be pictured
    // still succeeds, with made false and a reason.
    auto made = reader.thumbnail(path, 256, uri, 1234567890);
    ASSERT_TRUE(made) << made.error().reason;
    ASSERT_TRUE(made->made) << made->reason;
    EXPECT_EQ(png_size(made->png), std::make_pair(c.width, c.height));
    EXPECT_EQ(png_text(made->png, "Thumb::URI"), uri);
    EXPECT_EQ(png_text(made->png, "Thumb::MTime"), "1234567890");
  }
  // A second call on the PDF returns its page count and document info alongside the picture.
  auto pdf = reader.thumbnail((dir.path() / "report.pdf").string(), 256, "file:///x", 1);
  ASSERT_TRUE(pdf && pdf->made);
  EXPECT_EQ(pdf->pages, 2);
  EXPECT_EQ(pdf->title, "Site report");
  EXPECT_EQ(pdf->author, "J. Engineer");
  // started counts reader processes, and one process served all six calls.
  EXPECT_EQ(reader.started(), 1);  // every picture by one confined reader
}

TEST(ReaderThumbnails, AFileThatCannotBePicturedAnswersWhyAndAHangIsKilled) {
  TempDir dir;
  write_file(dir.path() / "broken.pdf", "%PDF-1.4 this is not a PDF");
  write_file(dir.path() / "broken.png", make_png(64, 64, {}).substr(0, 60));
  write_file(dir.path() / "plan.dwg", "AC1032 drawing");
  write_file(dir.path() / "text.jpg", "just words");
  DocumentReader reader{reader_options(std::chrono::milliseconds(1500))};
  // missing.pdf is never written, so a nonexistent path also answers with a reason rather than an
  // error.
  for (const char* name : {"broken.pdf", "broken.png", "plan.dwg", "text.jpg", "missing.pdf"}) {
    SCOPED_TRACE(name);
    auto made = reader.thumbnail((dir.path() / name).string(), 256, "file:///x", 1);
    ASSERT_TRUE(made) << made.error().reason;
    EXPECT_FALSE(made->made);
    EXPECT_FALSE(made->reason.empty());
  }
  // A file whose reading never ends (a named pipe nobody writes to): killed at the deadline,
  // and the next picture is made by a new reader.
  const fs::path fifo = dir.path() / "stuck.pdf";
  // Opening a FIFO for reading blocks until a writer appears, so the reader hangs until the 1500
  // ms deadline kills it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  auto stuck = reader.thumbnail(fifo.string(), 256, "file:///x", 1);
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().reason.find("took longer than"), std::string::npos) << stuck.error().reason;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  write_file(dir.path() / "after.png", make_png(8, 8, {}));
  auto after = reader.thumbnail((dir.path() / "after.png").string(), 256, "file:///x", 1);
  ASSERT_TRUE(after && after->made);
  // The killed reader is replaced by a fresh one for after.png, which makes two started in all.
  EXPECT_EQ(reader.started(), 2);
}

// Each test gets its own temporary folder, an app opened on it, a Projects root and a private
// thumbnail cache. The FilePreviews object is shared with the app so the test can read
// readers_started.
class FilePreviewCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "Projects";
    fs::create_directories(root);
    FilePreviewOptions options;
    options.reader_program = document_reader_program();
    options.cache_dir = cache;
    previews = std::make_shared<FilePreviews>(options);
    app.previews = previews;
  }
  // get_file_preview refuses paths outside the index, so index registers the folder as a scan root
  // and runs a full index before any preview.
  void index(const fs::path& folder) {
    auto added = testing::call(app, "add_scan_root", Json{{"path", folder.string()}}.dump());
    ASSERT_TRUE(added.ok) << added.value;
    auto summary = run_full_index(*app.state);
    ASSERT_TRUE(summary) << summary.error();
  }
  testing::Answer preview(const fs::path& path) {
    return testing::call(app, "get_file_preview", Json{{"path", path.string()}}.dump());
  }

  // Members initialize in declaration order, so dir exists before app and cache are built from it.
  TempDir dir;
  Application app = testing::open_test_app(dir);
  fs::path root;
  fs::path cache = dir.path() / "thumbnails";
  std::shared_ptr<FilePreviews> previews;
};

TEST_F(FilePreviewCommand, AnswersThePictureAndFactsAndRemembersThem) {
  const fs::path pdf = root / "report.pdf";
  write_file(pdf, make_pdf({"Borehole groundwater levels"}, "Site report"));
  write_file(root / "notes.dwg", "AC1032");
  index(root);

  auto first = preview(pdf);
  ASSERT_TRUE(first.ok) << first.value;
  const Json& answer = first.value;
  EXPECT_TRUE(answer["thumbnail"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(answer["kind"], "pdf");
  EXPECT_EQ(answer["title"], "Site report");  // from the reader: the text is not read yet
  EXPECT_EQ(answer["pages"], 1);
  // waiting means the document's text has not been read yet. Only the reader's facts are available
  // so far.
  EXPECT_EQ(answer["status"], "waiting");
  EXPECT_EQ(answer["path"], pdf.string());
  EXPECT_EQ(answer["size_bytes"], static_cast<std::int64_t>(fs::file_size(pdf)));
  EXPECT_EQ(answer["modified_at"], mtime_of(pdf));
  // Stored in the shared cache for the file managers too.
  const fs::path stored = cache / "large" / thumbnail_file_name(file_uri(pdf.string()));
  ASSERT_TRUE(fs::exists(stored));
  // The stored picture carries the file's current mtime, so a later lookup with that mtime accepts
  // it.
  EXPECT_EQ(png_text(read_file(stored), "Thumb::MTime"), std::to_string(mtime_of(pdf)));

  // The second look is the same picture, from memory, without asking the reader again.
  const int readers = previews->readers_started();
  auto second = preview(pdf);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value["thumbnail"], answer["thumbnail"]);
  // An unchanged readers_started count shows the second answer came from memory.
  EXPECT_EQ(previews->readers_started(), readers);

  // A type that cannot be pictured: no picture, the facts still, the reader not started.
  auto dwg = preview(root / "notes.dwg");
  ASSERT_TRUE(dwg.ok) << dwg.value;
  EXPECT_TRUE(dwg.value["thumbnail"].is_null());
  EXPECT_FALSE(dwg.value["thumbnail_reason"].get<std::string>().empty());
  EXPECT_EQ(dwg.value["kind"], "file");
  EXPECT_EQ(dwg.value["status"], "not a document");
}

TEST_F(FilePreviewCommand, UsesAFileManagersPictureAndRefusesPathsOutsideTheIndex) {
  const fs::path photo = root / "site photo.png";
  write_file(photo, make_png(500, 400, {}));
  index(root);
  // A file manager made this one already (a picture of its own, told apart by its size).
  const std::string uri = file_uri(photo.string());
  const std::string theirs = make_png(16, 16, {{"Thumb::URI", uri}, {"Thumb::MTime", std::to_string(mtime_of(photo))}});
  write_file(cache / "normal" / thumbnail_file_name(uri), theirs);
  auto answer = preview(photo);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["thumbnail"], png_data_url(theirs));
  EXPECT_EQ(answer.value["kind"], "image");
  // Zero readers started shows the file manager's picture was used as found, taken from normal
  // even though this program stores its own under large.
  EXPECT_EQ(previews->readers_started(), 0);

  auto outside = preview(dir.path() / "elsewhere.png");
  ASSERT_FALSE(outside.ok);
  EXPECT_EQ(outside.value, "This file is not in the index: " + (dir.path() / "elsewhere.png").string());
  // The file stays in the index after removal, so the answer changes from "not in the index" to
  // "no longer there".
  fs::remove(photo);
  auto removed = preview(photo);
  ASSERT_FALSE(removed.ok);
  EXPECT_EQ(removed.value, "This file is no longer there: " + photo.string());
  // A call without a path is refused.
  auto missing = testing::call(app, "get_file_preview", "{}");
  EXPECT_FALSE(missing.ok);
}

TEST_F(FilePreviewCommand, GivesTheFirstLinesOfAReadDocumentAsItsText) {
  std::string memo = "\n\n   Culvert under Smith Rd   \n\n<script>alert(1)</script>\n";
  for (int line = 1; line <= 12; ++line) memo += "Line " + std::to_string(line) + "\n";
  write_file(root / "memo.txt", memo);
  index(root);
  DocumentReader reader{reader_options()};
  // Filling the texts reads the memo's content, so the preview's status becomes read and
  // first_lines is available.
  auto filled = fill_document_texts(*app.state, reader, {});
  ASSERT_TRUE(filled) << filled.error();
  auto answer = preview(root / "memo.txt");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["status"], "read");
  EXPECT_EQ(answer.value["kind"], "document");
  EXPECT_TRUE(answer.value["thumbnail"].is_null());
  // Blank lines skipped, each line trimmed, eight at most; markup is only words here.
  EXPECT_EQ(answer.value["first_lines"],
            "Culvert under Smith Rd\n<script>alert(1)</script>\nLine 1\nLine 2\nLine 3\nLine 4\nLine 5\nLine 6");
}

}  // namespace
}  // namespace corvina
