/*
 * Reads e-mail in two formats into the shared Extracted result. For .eml, GMime parses the
 * message; visit_part walks its parts and collects plain text, HTML and attachment names into a
 * MailParts. For .msg, libgsf opens the OLE2 storage; msg_string reads named property streams and
 * msg_time reads the send or delivery time. Both readers put the title, author and created fields
 * first, then "Label: value" header lines, a blank line, the body and the attachment names.
 * GObject handles are released through the Owned alias. prepare_mail_readers must run before
 * either reader.
 */
#include "reader/mail_reader.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <gsf/gsf.h>

#include <cstring>
#include <ctime>
#include <vector>
#include <memory>

#include "reader/rtf_reader.h"
#include "reader/text_file.h"

namespace corvina::reader {
namespace {

// Deleter for std::unique_ptr that drops one GObject reference. Any Owned pointer therefore holds
// exactly the reference returned by the call that created it.
struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of a g_malloc'd string: it copies the text, frees the original, and maps null to
// an empty string.
std::string owned_text(char* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

// Empty values add nothing, so a missing header leaves no bare "To: " line.
void add_field(Extracted& out, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  out.add(label);
  out.add(value);
  out.end_line();
}

// Filled by visit_part across all parts of one message. Each text part's content is followed by a
// newline, so several parts stay apart.
struct MailParts {
  std::string plain;
  std::string html;
  std::vector<std::string> attachments;
};

// Callback for g_mime_message_foreach. Any part with a non-empty file name counts only as an
// attachment and its content is not read. Text parts other than plain and html are dropped.
void visit_part(GMimeObject*, GMimeObject* part, gpointer data) {
  auto& parts = *static_cast<MailParts*>(data);
  if (GMIME_IS_MESSAGE_PART(part)) return;  // a forwarded message is its own document
  if (!GMIME_IS_PART(part)) return;
  const char* filename = g_mime_part_get_filename(GMIME_PART(part));
  if (filename != nullptr && *filename != '\0') {
    parts.attachments.emplace_back(filename);
    return;
  }
  if (!GMIME_IS_TEXT_PART(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const std::string text = owned_text(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
  if (g_mime_content_type_is_type(type, "text", "plain")) {
    parts.plain += text;
    parts.plain += '\n';
  } else if (g_mime_content_type_is_type(type, "text", "html")) {
    parts.html += text;
    parts.html += '\n';
  }
}

// Returns an empty string for a null or empty list, which makes add_field skip the field.
std::string address_list(InternetAddressList* list) {
  if (list == nullptr || internet_address_list_length(list) == 0) return {};
  return owned_text(internet_address_list_to_string(list, nullptr, FALSE));
}

// A property stream of an Outlook message: Unicode ("001F", UTF-16LE) when there, else the
// 8-bit form ("001E") in the Western code page.
std::string msg_string(GsfInfile* storage, const char* property) {
  // The Unicode stream is tried first. A stream that is empty, larger than 64 MiB or unreadable
  // ends the search with an empty string rather than falling back to the 8-bit form.
  for (const char* type : {"001F", "001E"}) {
    const std::string name = std::string("__substg1.0_") + property + type;
    Owned<GsfInput> stream(gsf_infile_child_by_name(storage, name.c_str()));
    if (!stream) continue;
    const gsf_off_t size = gsf_input_size(stream.get());
    if (size <= 0 || size > (64 << 20)) return {};
    const guint8* bytes = gsf_input_read(stream.get(), static_cast<size_t>(size), nullptr);
    if (bytes == nullptr) return {};
    std::string_view raw(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    std::string text = std::strcmp(type, "001F") == 0 ? to_utf8(raw, "UTF-16LE")
                                                     : to_utf8(raw, "windows-1252");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  return {};
}

std::optional<std::string> msg_time(GsfInfile* message) {
  Owned<GsfInput> stream(gsf_infile_child_by_name(message, "__properties_version1.0"));
  if (!stream) return std::nullopt;
  const gsf_off_t size = gsf_input_size(stream.get());
  if (size < 32 || size > (1 << 20)) return std::nullopt;
  const guint8* bytes = gsf_input_read(stream.get(), static_cast<size_t>(size), nullptr);
  if (bytes == nullptr) return std::nullopt;
  // A 32-byte header, then 16-byte entries: tag, flags, value. The time sent first, else the
  // time delivered; both are Windows FILETIMEs (100 ns since 1601).
  std::optional<std::uint64_t> sent, delivered;
  // A later entry with the same tag overwrites an earlier one.
  for (gsf_off_t at = 32; at + 16 <= size; at += 16) {
    std::uint32_t tag = 0;
    std::uint64_t value = 0;
    std::memcpy(&tag, bytes + at, 4);
    std::memcpy(&value, bytes + at + 8, 8);
    if (tag == 0x00390040) sent = value;
    if (tag == 0x0E060040) delivered = value;
  }
  const auto when = sent ? sent : delivered;
  // Times before 1970 are rejected, so the subtraction cannot go negative. Example:
  // 116444736000000000 / 10000000 = 11644473600, minus 11644473600 gives 0, which is
  // 1970-01-01T00:00:00Z.
  if (!when || *when < 116444736000000000ull) return std::nullopt;
  const time_t seconds = static_cast<time_t>(*when / 10000000ull - 11644473600ull);
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return std::nullopt;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text);
}

}  // namespace

// Both libraries are initialised here, before enter_sandbox runs in main.
void prepare_mail_readers() {
  g_mime_init();
  gsf_init();
}

std::string html_text(std::string_view html) {
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    // An opening '<' with no closing '>' ends the output there.
    if (html[i] == '<') {
      const auto end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::string tag(html.substr(i + 1, end - i - 1));
      // Lower-cased so that tag matching ignores case.
      for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* hidden : {"script", "style", "head"}) {
        // Skips everything up to the '>' of the matching closing tag; without one, the rest of the
        // input is skipped.
        if (tag.starts_with(hidden)) {
          const auto close = html.find(std::string("</") + hidden, end);
          i = close == std::string_view::npos ? html.size() : html.find('>', close);
          if (i == std::string_view::npos) i = html.size();
          break;
        }
      }
      if (tag.starts_with("br") || tag.starts_with("/p") || tag.starts_with("/div") ||
          tag.starts_with("/tr") || tag.starts_with("/li") || tag.starts_with("/h")) {
        out += '\n';
      } else if (tag.starts_with("/td") || tag.starts_with("/th")) {
        out += '\t';
      }
      // After a skipped element, i is at the closing tag's '>', which is past end, so this steps
      // beyond it. If i is already at the end, i + 1 ends the loop.
      i = std::max(i, end) + 1;
      continue;
    }
    if (html[i] == '&') {
      static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
          {"&nbsp;", " "}, {"&apos;", "'"}};
      bool matched = false;
      for (const auto& [entity, text] : kEntities) {
        if (html.substr(i).starts_with(entity)) {
          out += text;
          i += entity.size();
          matched = true;
          break;
        }
      }
      // An unknown entity falls through, and its '&' is copied as text.
      if (matched) continue;
    }
    out += html[i++];
  }
  return out;
}

Extraction read_eml(const std::string& path) {
  GError* error = nullptr;
  Owned<GMimeStream> stream(g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, &error));
  if (!stream) {
    std::string reason = std::string("could not open the file: ") + (error ? error->message : "");
    if (error) g_error_free(error);
    return std::unexpected(reason);
  }
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // A null message means the stream did not parse as a message.
  Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::unexpected(std::string("not a readable email message"));
  Extracted out;
  const char* subject = g_mime_message_get_subject(message.get());
  set_if_present(out.title, subject != nullptr ? subject : "");
  const std::string from = address_list(g_mime_message_get_from(message.get()));
  set_if_present(out.author, from);
  if (GDateTime* date = g_mime_message_get_date(message.get())) {
    out.created = owned_text(g_date_time_format_iso8601(date));
  }
  add_field(out, "Subject: ", subject != nullptr ? subject : "");
  add_field(out, "From: ", from);
  add_field(out, "To: ", address_list(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO)));
  add_field(out, "Cc: ", address_list(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC)));
  MailParts parts;
  // Parts are collected before the body is chosen. Plain text wins, and HTML is used only when no
  // plain text part exists.
  g_mime_message_foreach(message.get(), visit_part, &parts);
  out.end_line();
  out.add(!parts.plain.empty() ? parts.plain : html_text(parts.html));
  for (const std::string& name : parts.attachments) add_field(out, "Attachment: ", name);
  return out;
}

Extraction read_msg(const std::string& path) {
  GError* error = nullptr;
  Owned<GsfInput> input(gsf_input_stdio_new(path.c_str(), &error));
  if (!input) {
    std::string reason = std::string("could not open the file: ") + (error ? error->message : "");
    if (error) g_error_free(error);
    return std::unexpected(reason);
  }
  // Any GError from the OLE2 parse is freed, and a fixed reason is returned instead.
  Owned<GsfInfile> message(gsf_infile_msole_new(input.get(), &error));
  if (!message) {
    if (error) g_error_free(error);
    return std::unexpected(std::string("not an Outlook message (no OLE2 compound file)"));
  }
  Extracted out;
  const std::string subject = msg_string(message.get(), "0037");
  const std::string sender = msg_string(message.get(), "0C1A");
  const std::string sender_address = msg_string(message.get(), "0C1F");
  set_if_present(out.title, subject);
  // The display name is preferred as author; the address is used when no name exists.
  set_if_present(out.author, sender.empty() ? sender_address : sender);
  out.created = msg_time(message.get());
  add_field(out, "Subject: ", subject);
  // When both exist and differ, the sender is shown as "Name <address>"; otherwise only the name
  // is shown.
  add_field(out, "From: ", sender_address.empty() || sender_address == sender
                               ? sender
                               : sender + " <" + sender_address + ">");
  add_field(out, "To: ", msg_string(message.get(), "0E04"));
  add_field(out, "Cc: ", msg_string(message.get(), "0E03"));
  out.end_line();
  std::string body = msg_string(message.get(), "1000");
  // The plain-text body property comes first. The HTML property is read and stripped only when the
  // plain body is empty.
  if (body.empty()) body = html_text(msg_string(message.get(), "1013"));
  out.add(body);
  out.end_line();
  const int children = gsf_infile_num_children(message.get());
  // Only the first 1000 children of the storage are examined. Attachments are the sub-storages
  // with the attachment prefix, and each is named from its first property, or from its second when
  // the first is empty.
  for (int k = 0; k < children && k < 1000; ++k) {
    const char* name = gsf_infile_name_by_index(message.get(), k);
    if (name == nullptr || !std::string_view(name).starts_with("__attach_version1.0_")) continue;
    Owned<GsfInput> attachment(gsf_infile_child_by_index(message.get(), k));
    if (!attachment || !GSF_IS_INFILE(attachment.get())) continue;
    std::string file_name = msg_string(GSF_INFILE(attachment.get()), "3707");
    if (file_name.empty()) file_name = msg_string(GSF_INFILE(attachment.get()), "3704");
    add_field(out, "Attachment: ", file_name);
  }
  return out;
}

}  // namespace corvina::reader
