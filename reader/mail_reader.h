#pragma once
// Emails: .eml (MIME, through GMime) and Outlook .msg (an OLE2 compound file, through libgsf):
// subject, sender, recipients, date, the text body (HTML only when there is no plain text,
// with its tags removed) and the names of attachments.
#include <string>
#include <string_view>

#include "reader/extracted.h"

namespace corvina::reader {

// GMime's and GLib's own set-up, done once before the sandbox closes.
void prepare_mail_readers();

Extraction read_eml(const std::string& path);
Extraction read_msg(const std::string& path);

// HTML's text: tags, scripts and styles removed, a few entities decoded, block ends as lines.
std::string html_text(std::string_view html);

}  // namespace corvina::reader
