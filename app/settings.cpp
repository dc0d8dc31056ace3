/*
 * Reads and writes the settings file in the data folder as Json. read_settings treats a missing
 * file as default Settings; otherwise it parses the text and hands it to settings_from_json, which
 * checks the version and reads the optional `ai` and `documents` sections through their own
 * readers. Each failure is prefixed with the file's path. settings_to_json leaves out sections and
 * fields still at their defaults, so files of earlier versions read and written back keep their
 * shape. write_settings writes a private temporary file in the data folder and renames it over the
 * settings file, so a reader finds either the old whole file or the new one.
 */
#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/text.h"
#include "core/write_all.h"

namespace corvina {
namespace {

// Turns an errno value into the generic category's message text, for failures of the raw system
// calls below.
std::string os_error_text(int error) { return std::generic_category().message(error); }

// route is required and must be a known name; the other fields are optional. An absent or empty
// key_store leaves key_store as AiSettings starts it. "file" demands a non-empty api_key, and any
// other name fails.
Result<AiSettings> ai_settings_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "AiSettings");
  if (!reader) return fail(reader.error());
  auto route_name = reader->text("route");
  if (!route_name) return fail(route_name.error());
  auto route = route_choice_from_name(*route_name);
  if (!route) return fail("unknown AI route `" + shown_value(*route_name) + "`");
  auto base_url = reader->optional_text("base_url");
  if (!base_url) return fail(base_url.error());
  auto model = reader->optional_text("model");
  if (!model) return fail(model.error());
  auto store_name = reader->optional_text("key_store");
  if (!store_name) return fail(store_name.error());
  auto file_key = reader->optional_text("api_key");
  if (!file_key) return fail(file_key.error());
  // Absent or null means not agreed. Only a real boolean is accepted, so a string such as "true"
  // fails.
  bool office_network_http = false;
  if (const Json* agreed = reader->member("office_network_http");
      agreed != nullptr && !agreed->is_null()) {
    if (!agreed->is_boolean()) {
      return fail("`office_network_http`: " + invalid_type(*agreed, "a boolean"));
    }
    office_network_http = agreed->get<bool>();
  }

  AiSettings ai;
  ai.route = *route;
  ai.base_url = base_url->value_or("");
  ai.model = model->value_or("");
  ai.office_network_http = office_network_http;
  const std::string store = store_name->value_or("");
  if (store == "keyring") {
    ai.key_store = KeyStore::keyring;
  } else if (store == "file") {
    // `*file_key` is the optional inside the read result, so this fails for an absent api_key as
    // well as for an empty one.
    if (!*file_key || (*file_key)->empty()) return fail("the key stored in the file is missing");
    ai.key_store = KeyStore::file;
    ai.file_key = **file_key;
  } else if (!store.empty()) {
    return fail("unknown key store `" + shown_value(store) + "`");
  }
  return ai;
}

}  // namespace

// A value not named in the switch falls through to "off", as off itself does, so the returned name
// is always one that route_choice_from_name accepts.
const char* route_choice_name(AiRouteChoice route) {
  switch (route) {
    case AiRouteChoice::openai:
      return "openai";
    case AiRouteChoice::service:
      return "service";
    case AiRouteChoice::off:
      break;
  }
  return "off";
}

std::optional<AiRouteChoice> route_choice_from_name(std::string_view name) {
  if (name == "off") return AiRouteChoice::off;
  if (name == "openai") return AiRouteChoice::openai;
  if (name == "service") return AiRouteChoice::service;
  return std::nullopt;
}

// KeyStore::none has no name and maps to an empty string. On reading, an empty or absent key_store
// likewise sets no store.
const char* key_store_name(KeyStore store) {
  switch (store) {
    case KeyStore::keyring:
      return "keyring";
    case KeyStore::file:
      return "file";
    case KeyStore::none:
      break;
  }
  return "";
}

std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
  return data_dir / kSettingsFileName;
}

// For Settings without an ai section, with documents read on and no skipped folders, the output is
// only the version member.
Json settings_to_json(const Settings& settings) {
  Json out = Json::object();
  out["version"] = kSettingsVersion;
  if (settings.ai) {
    const AiSettings& ai = *settings.ai;
    Json section = Json::object();
    section["route"] = route_choice_name(ai.route);
    // Empty strings are written as null and read back as empty through value_or, so both spellings
    // mean the same.
    section["base_url"] = ai.base_url.empty() ? Json(nullptr) : Json(ai.base_url);
    section["model"] = ai.model.empty() ? Json(nullptr) : Json(ai.model);
    section["key_store"] =
        ai.key_store == KeyStore::none ? Json(nullptr) : Json(key_store_name(ai.key_store));
    // The key itself goes into the file only when the key store is the file.
    if (ai.key_store == KeyStore::file) section["api_key"] = ai.file_key;
    // Written only once agreed, so files of earlier versions read and write back the same.
    if (ai.office_network_http) section["office_network_http"] = true;
    out["ai"] = std::move(section);
  }
  // Written only when changed from the defaults, so files of earlier versions read and write
  // back the same.
  if (!settings.documents.read || !settings.documents.skipped_folders.empty()) {
    out["documents"] = to_json(settings.documents);
  }
  return out;
}

Json to_json(const DocumentSettings& documents) {
  Json out = Json::object();
  out["read"] = documents.read;
  out["skipped_folders"] = documents.skipped_folders;
  return out;
}

// Fields left out or null keep DocumentSettings' own defaults. A single non-string folder fails
// the whole section rather than being skipped.
Result<DocumentSettings> document_settings_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "DocumentSettings");
  if (!reader) return fail(reader.error());
  DocumentSettings documents;
  if (const Json* read = reader->member("read"); read != nullptr && !read->is_null()) {
    if (!read->is_boolean()) return fail("`read`: " + invalid_type(*read, "a boolean"));
    documents.read = read->get<bool>();
  }
  if (const Json* folders = reader->member("skipped_folders");
      folders != nullptr && !folders->is_null()) {
    if (!folders->is_array()) {
      return fail("`skipped_folders`: " + invalid_type(*folders, "a list of folders"));
    }
    for (const Json& folder : *folders) {
      if (!folder.is_string()) {
        return fail("`skipped_folders`: " + invalid_type(folder, "a folder path"));
      }
      documents.skipped_folders.push_back(folder.get<std::string>());
    }
  }
  return documents;
}

// The checks run in order: object, no repeated member, version present, an integer, not above
// kSettingsVersion, at least 1. For example, version 0 fails as unknown, and kSettingsVersion + 1
// fails as written by a newer version. Top-level members other than version, ai and documents are
// ignored.
Result<Settings> settings_from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "a settings object"));
  if (auto repeated = duplicate_member(value)) return fail("duplicate field `" + *repeated + "`");
  const auto version = value.find("version");
  if (version == value.end()) return fail("missing field `version`");
  auto number = json_to_i64(*version);
  if (!number) return fail("`version`: " + number.error());
  if (*number > kSettingsVersion) {
    return fail("it was written by a newer version of Corvina (settings version " +
                std::to_string(*number) + ")");
  }
  if (*number < 1) return fail("unknown settings version " + std::to_string(*number));
  Settings settings;
  if (auto ai = value.find("ai"); ai != value.end() && !ai->is_null()) {
    auto read = ai_settings_from_json(*ai);
    if (!read) return fail("`ai`: " + read.error());
    settings.ai = std::move(*read);
  }
  if (auto documents = value.find("documents"); documents != value.end() && !documents->is_null()) {
    auto read = document_settings_from_json(*documents);
    if (!read) return fail("`documents`: " + read.error());
    settings.documents = std::move(*read);
  }
  return settings;
}

Result<Settings> read_settings(const std::filesystem::path& data_dir) {
  const auto path = settings_path(data_dir);
  const std::string shown = path_text(path);
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present and then fails to
  // open below, instead of reading as no file. Any error other than not-found is reported;
  // not-found gives default Settings.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    if (error && error != std::errc::no_such_file_or_directory) {
      return fail("Could not read the settings file " + shown + ": " + error.message());
    }
    return Settings{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Could not read the settings file " + shown + ": " + os_error_text(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("Could not read the settings file " + shown);
  auto parsed = parse_json(text.str());
  if (!parsed) return fail("Could not read the settings file " + shown + ": " + parsed.error());
  auto settings = settings_from_json(*parsed);
  if (!settings) {
    return fail("Could not read the settings file " + shown + ": " + settings.error());
  }
  return settings;
}

Status write_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  const auto path = settings_path(data_dir);
  const std::string shown = path_text(path);
  const std::string text = dump_json(settings_to_json(settings)) + "\n";

  // mkstemp creates the file for this user alone (0600) before a byte of it is written.
  std::string temp = (data_dir / ".settings.json.XXXXXX").string();
  // mkstemp replaces the X's in temp's own buffer, so afterwards temp names the file it created.
  // The file sits in data_dir, which keeps the rename below within one filesystem.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail("Could not save the settings file " + shown + ": " + os_error_text(errno));
  // The fsync before the rename puts the new contents on disk before the settings name points at
  // them, so a crash leaves the old file or the new one rather than a partial one.
  const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, text) &&
                       ::fsync(fd) == 0;
  // Captured before close, which may change errno; it is used only when a step failed.
  const int write_error = errno;
  ::close(fd);
  // On either failure the temporary file is removed so the data folder keeps no stray copies.
  if (!written) {
    ::unlink(temp.c_str());
    return fail("Could not save the settings file " + shown + ": " + os_error_text(write_error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temp.c_str());
    return fail("Could not save the settings file " + shown + ": " + os_error_text(rename_error));
  }
  // The rename itself lasts only once the folder is on disk.
  if (const int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // A failure to open or fsync the folder is not reported, since by then the new file is already
  // in place.
  return {};
}

}  // namespace corvina
