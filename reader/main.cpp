// corvina-extract: reads the text inside documents for the core, one request at a time, in a
// process of its own that the core can kill at any moment. Requests and answers are JSON, one
// per line, on standard input and output:
//   {"path": "/abs/file.pdf"}  ->  {"ok": true, "text_bytes": N, "truncated": false, "title": ...,
//                                   "author", "subject", "created", "modified", "pages"}
//                                  and then, after the newline, the text: N bytes of UTF-8
//                              or  {"ok": false, "reason": "the PDF is protected by a password"}
//   {"thumbnail": "/abs/plan.pdf", "size": 256, "uri": "file:///abs/plan.pdf", "mtime": N}
//                              ->  {"ok": true, "png": BASE64, "width", "height", "pages",
//                                   "title", "author"}  (a PNG with the thumbnail cache's chunks)
//                              or  {"ok": false, "reason": "no picture is made of .dwg files"}
// Started with --interactive (for the preview, which a person waits for) it keeps its priority
// instead of taking the lowest. Started with --allow-probes it also takes {"probe": "socket" |
// "exec" | "write" | "hang" | "spin" | "crash" | "memory"}, which tries the forbidden or failing
// thing and answers what happened: the
// tests' way to see the confinement hold.
#include <fcntl.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/document_types.h"
#include "core/text.h"
#include "reader/dxf_reader.h"
#include "reader/extracted.h"
#include "reader/ifc_reader.h"
#include "reader/mail_reader.h"
#include "reader/office_reader.h"
#include "reader/pdf_reader.h"
#include "reader/rtf_reader.h"
#include "reader/sandbox.h"
#include "reader/text_file.h"
#include "reader/thumbnail.h"

namespace corvina::reader {
namespace {

using nlohmann::json;

std::string lower_extension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) {
    return {};
  }
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

Extraction extract(const std::string& path) {
  const std::string extension = lower_extension(path);
  const DocumentType* type = find_document_type(extension);
  if (type == nullptr) return std::unexpected(std::string("not a document type that is read"));
  switch (type->format) {
    case DocumentFormat::pdf: return read_pdf(path);
    case DocumentFormat::office_open_xml: return read_office_open_xml(path, extension);
    case DocumentFormat::open_document: return read_open_document(path, extension);
    case DocumentFormat::email: return read_eml(path);
    case DocumentFormat::outlook_message: return read_msg(path);
    case DocumentFormat::rtf: return read_rtf(path);
    case DocumentFormat::plain_text: return read_text_file(path);
    case DocumentFormat::dxf: return read_dxf(path);
    case DocumentFormat::ifc: return read_ifc(path);
  }
  return std::unexpected(std::string("not a document type that is read"));
}

json answer_for(const Extraction& extraction) {
  if (!extraction) return json{{"ok", false}, {"reason", extraction.error()}};
  const Extracted& found = *extraction;
  json answer{{"ok", true}, {"text_bytes", found.text.size()}, {"truncated", found.truncated}};
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) answer[key] = *value;
  };
  put("title", found.title);
  put("author", found.author);
  put("subject", found.subject);
  put("created", found.created);
  put("modified", found.modified);
  if (found.pages) answer["pages"] = *found.pages;
  return answer;
}

json thumbnail_answer(const json& request) {
  ThumbnailRequest wanted;
  wanted.path = request.value("thumbnail", "");
  wanted.size = request.value("size", 256);
  wanted.uri = request.value("uri", "");
  wanted.mtime = request.value("mtime", std::int64_t{0});
  auto made = make_thumbnail(wanted);
  if (!made) return json{{"ok", false}, {"reason", made.error()}};
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(made->png.data()), made->png.size());
  json answer{{"ok", true}, {"png", encoded}, {"width", made->width}, {"height", made->height}};
  g_free(encoded);
  if (made->pages) answer["pages"] = *made->pages;
  if (made->title) answer["title"] = *made->title;
  if (made->author) answer["author"] = *made->author;
  return answer;
}

json probe(const std::string& what) {
  if (what == "socket") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int error = errno;
    if (fd >= 0) close(fd);
    return {{"ok", fd < 0}, {"reason", fd < 0 ? std::strerror(error) : "a socket was opened"}};
  }
  if (what == "exec") {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    execv("/bin/true", argv);
    return {{"ok", true}, {"reason", std::strerror(errno)}};
  }
  if (what == "write") {
    const int fd = open("/tmp/corvina-extract-probe", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = errno;
    if (fd >= 0) close(fd);
    return {{"ok", fd < 0}, {"reason", fd < 0 ? std::strerror(error) : "a file was opened for writing"}};
  }
  if (what == "hang") {
    while (true) pause();
  }
  if (what == "spin") {
    // Busy for 10 ms of processor time, however long that takes on the clock.
    timespec start{}, now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    do {
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 10000000L);
    return {{"ok", true}, {"reason", "spun"}};
  }
  if (what == "crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (what == "memory") {
    // Past the address-space limit the allocation fails: the limit counts addresses, so the
    // blocks need not be touched (which would only make the probe slow).
    std::vector<void*> blocks;
    while (blocks.size() < 64) {
      void* block = malloc(64u << 20);
      if (block == nullptr) {
        for (void* held : blocks) free(held);
        return {{"ok", true}, {"reason", "the memory limit held"}};
      }
      blocks.push_back(block);
    }
    for (void* held : blocks) free(held);
    return {{"ok", false}, {"reason", "4 GiB were allocated"}};
  }
  return {{"ok", false}, {"reason", "unknown probe"}};
}

bool write_all(const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(1, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// One request line from standard input, without its newline; none at the end of input.
std::optional<std::string> read_line(std::string& buffer) {
  while (true) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.size() > (1u << 20)) return std::nullopt;  // no request is that long
  }
}

}  // namespace
}  // namespace corvina::reader

int main(int argc, char** argv) {
  using namespace corvina::reader;
  bool allow_probes = false;
  bool interactive = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--allow-probes") == 0) allow_probes = true;
    if (std::strcmp(argv[i], "--interactive") == 0) interactive = true;
  }
  // Libraries set up while the process may still do anything; then the doors close.
  prepare_mail_readers();
  prepare_thumbnails();
  if (auto confined = enter_sandbox(!interactive); !confined) {
    // Said once, to the first request, as no fault of any file's: the core reads nothing then.
    write_all(json{{"ok", false}, {"unavailable", true},
                   {"reason", "the reader could not confine itself: " + confined.error()}}
                  .dump() +
              "\n");
    return 2;
  }
  std::string buffer;
  while (auto line = read_line(buffer)) {
    json answer;
    std::string text;
    const json request = json::parse(*line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      answer = {{"ok", false}, {"reason", "the request is not JSON"}};
    } else if (allow_probes && request.contains("probe")) {
      answer = probe(request.value("probe", ""));
    } else {
      try {
        if (request.contains("thumbnail")) {
          answer = thumbnail_answer(request);
        } else {
          Extraction extraction = extract(request.value("path", ""));
          // The text goes out raw after the answer's line (the core receives it straight into
          // the buffer that keeps it), so it is made valid UTF-8 here.
          if (extraction && !corvina::is_valid_utf8(extraction->text)) {
            std::string& text_read = extraction->text;
            text_read = corvina::utf8_lossy(text_read);
            // A replacement takes up to three bytes for one: the cap holds all the same.
            if (text_read.size() > kMaxTextBytes) {
              std::size_t cut = kMaxTextBytes;
              while (cut > 0 && (static_cast<unsigned char>(text_read[cut]) & 0xC0) == 0x80) --cut;
              text_read.resize(cut);
              extraction->truncated = true;
            }
          }
          answer = answer_for(extraction);
          if (extraction) text = std::move(extraction->text);
        }
      } catch (const std::bad_alloc&) {
        answer = {{"ok", false}, {"reason", "the document needs more memory than the reader may use"}};
      } catch (const std::exception& error) {
        answer = {{"ok", false}, {"reason", std::string("the reader failed: ") + error.what()}};
      }
    }
    if (!write_all(answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) return 1;
    if (!text.empty() && !write_all(text)) return 1;
  }
  return 0;
}
