/*
 * Turns the Settings dialog's AI choices into saved settings and back into the view the page
 * shows, and supplies the route loader and connection test the AI requests use. read_dialog_choice
 * checks the page's `ai` object and its address against the transport rules. save_ai_settings
 * merges that choice into the settings file, moving or removing the key between keyring and file,
 * then answers the view read again. test_ai_connection wraps either the saved loader or a fixed
 * route from the dialog in a caching loader, and plain_ai_test_failure turns its failures into
 * plain advice.
 */
#include "app/ai_setup.h"

#include <chrono>
#include <utility>

#include "ai/http_client.h"
#include "ai/search_interpretation.h"
#include "app/secret_store.h"
#include "app/settings.h"
#include "core/text.h"

namespace corvina {
namespace {

constexpr const char* kNoKeyringMessage =
    "Your desktop has no keyring, so the key was not saved. It can be kept in a file only "
    "you can read instead.";
constexpr const char* kFromEnvironmentMessage =
    "The AI settings are set by the environment (CORVINA_API_BASE_URL); change them there.";
constexpr const char* kServiceAddressMissing = "Enter the address of the Corvina AI service.";
// The test search: small, and like what a user would type.
constexpr const char* kTestDescription = "Description: bridge deck drawings from last week";
// How much of a server's own words a test message quotes.
constexpr std::size_t kQuotedDetail = 160;

// An empty text means unset and reaches the page as null.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Empty when the default address normalizes to nothing; saved_view then shows the route as off,
// and read_dialog_choice then requires a typed address for the service route.
std::string built_in_service_url() { return normalize_base_url(default_corvina_api_base_url()); }

// The view when the environment picks the route: the service route when corvina_api_config yields
// a config, otherwise OpenAI with the environment's root and model. No key store or office-network
// agreement applies here, so those are fixed to null and false.
Json environment_view() {
  Json view = Json::object();
  if (auto product = corvina_api_config()) {
    view["route"] = "service";
    view["base_url"] = product->base_url;
    view["model"] = nullptr;
    view["key_saved"] = false;
  } else {
    view["route"] = "openai";
    view["base_url"] = openai_environment_api_root();
    view["model"] = openai_environment_model();
    view["key_saved"] = openai_config().has_value();
  }
  view["key_store"] = nullptr;
  view["office_network_http"] = false;
  view["from_environment"] = true;
  return view;
}

// Without saved AI settings the view shows the built-in service, or off when there is no built-in
// address, and never a saved key.
Json saved_view(const Settings& settings) {
  Json view = Json::object();
  if (settings.ai) {
    const AiSettings& ai = *settings.ai;
    view["route"] = route_choice_name(ai.route);
    view["base_url"] = text_or_null(ai.base_url);
    view["model"] = text_or_null(ai.model);
    // Only whether a key exists and where it is kept reach the page; the key itself is not put in
    // the view.
    view["key_saved"] = ai.key_store != KeyStore::none;
    view["key_store"] =
        ai.key_store == KeyStore::none ? Json(nullptr) : Json(key_store_name(ai.key_store));
    view["office_network_http"] = ai.office_network_http;
  } else {
    const std::string built_in = built_in_service_url();
    view["route"] = built_in.empty() ? "off" : "service";
    view["base_url"] = text_or_null(built_in);
    view["model"] = nullptr;
    view["key_saved"] = false;
    view["key_store"] = nullptr;
    view["office_network_http"] = false;
  }
  view["from_environment"] = false;
  return view;
}

// The optional text member `key` of the page's object; null and missing alike.
Result<std::optional<std::string>> optional_member_text(const Json& ai, const char* key) {
  auto found = ai.find(key);
  if (found == ai.end() || found->is_null()) return std::optional<std::string>();
  auto text = json_to_text(*found);
  // The member name leads the message so the caller's invalid_ai_args text says which field was
  // wrong, as in "`model`: …".
  if (!text) return fail(std::string("`") + key + "`: " + text.error());
  return std::optional<std::string>(std::move(*text));
}

// A request the page built wrongly, told apart from a choice the transport rules refuse (which
// test_ai answers as an outcome) by its code.
constexpr const char* kInvalidAiArgsCode = "invalid_args";

Failure invalid_ai_args(std::string_view command, std::string_view detail) {
  return Failure("invalid args `ai` for command `" + std::string(command) + "`: " + std::string(detail),
                 kInvalidAiArgsCode);
}

// Plain http may reach the office network only once the user agreed; otherwise only this computer.
PlainHttpReach reach_for(bool office_network_http) {
  return office_network_http ? PlainHttpReach::office_network : PlainHttpReach::this_computer;
}

// What the dialog shows, read from the page's `ai` object and checked by the transport rules:
// the route, address, model and agreement as they would be saved, and the key as typed.
struct DialogChoice {
  AiSettings settings;  // key_store and file_key not set
  // Absent keeps the saved key; "" removes it.
  std::optional<std::string> api_key;
  // Whether the user agreed the key may go into the settings file when the keyring cannot take it.
  bool file_allowed = false;
};

// Null and missing both read as false; any other non-boolean is an error naming the member.
Result<bool> optional_member_flag(const Json& ai, const char* key) {
  auto found = ai.find(key);
  if (found == ai.end() || found->is_null()) return false;
  if (!found->is_boolean()) {
    return fail(std::string("`") + key + "`: " + invalid_type(*found, "a boolean"));
  }
  return found->get<bool>();
}

// Every member is read before the choice is built, so the first malformed one fails with
// kInvalidAiArgsCode. A refused address and a missing service address fail without that code,
// which is how test_ai_connection tells them apart and reports them as a failed test.
Coded<DialogChoice> read_dialog_choice(const Json& ai, std::string_view command) {
  if (!ai.is_object()) {
    return fail(invalid_ai_args(command, invalid_type(ai, "a map of AI settings")));
  }
  auto route_text = optional_member_text(ai, "route");
  if (!route_text) return fail(invalid_ai_args(command, route_text.error()));
  if (!*route_text) return fail(invalid_ai_args(command, "missing field `route`"));
  const auto route = route_choice_from_name(**route_text);
  if (!route) {
    return fail(invalid_ai_args(command, "unknown route `" + shown_value(**route_text) +
                                             "`; expected off, openai or service"));
  }
  auto base_url = optional_member_text(ai, "base_url");
  if (!base_url) return fail(invalid_ai_args(command, base_url.error()));
  auto model = optional_member_text(ai, "model");
  if (!model) return fail(invalid_ai_args(command, model.error()));
  auto api_key = optional_member_text(ai, "api_key");
  if (!api_key) return fail(invalid_ai_args(command, api_key.error()));
  auto file_allowed = optional_member_flag(ai, "store_key_in_file");
  if (!file_allowed) return fail(invalid_ai_args(command, file_allowed.error()));
  auto office = optional_member_flag(ai, "office_network_http");
  if (!office) return fail(invalid_ai_args(command, office.error()));

  DialogChoice choice;
  AiSettings& next = choice.settings;
  next.route = *route;
  // Absent text members become empty strings, after the address is normalized and the model
  // trimmed.
  next.base_url = normalize_base_url(base_url->value_or(""));
  next.model = trim(model->value_or(""));
  next.office_network_http = *office;
  // The address is checked only when a route is on and an address was given; an empty address is
  // not checked here.
  if (next.route != AiRouteChoice::off && !next.base_url.empty()) {
    if (auto checked = check_request_address(next.base_url, reach_for(next.office_network_http));
        !checked) {
      return fail(checked.error());
    }
  }
  // The service route may go without a typed address only while a built-in one exists.
  if (next.route == AiRouteChoice::service && next.base_url.empty() &&
      built_in_service_url().empty()) {
    return fail(kServiceAddressMissing);
  }
  choice.api_key = std::move(*api_key);
  choice.file_allowed = *file_allowed;
  return choice;
}

// The saved key, from where the saved settings say it is kept; empty when there is none.
Result<std::string> saved_key(const std::filesystem::path& data_dir, const AiSettings& ai) {
  // A file-kept key lives in the settings themselves; any store other than file or keyring gives
  // an empty key.
  if (ai.key_store == KeyStore::file) return ai.file_key;
  if (ai.key_store != KeyStore::keyring) return std::string();
  auto key = keyring_read_key(data_dir);
  if (!key) return fail(key.error());
  // A keyring that holds no key gives an empty key rather than a failure.
  return key->value_or("");
}

// Only the OpenAI route carries the key; the off and service routes drop it.
SavedAiRoute route_of(const AiSettings& ai, std::string key) {
  SavedAiRoute route;
  route.base_url = ai.base_url;
  route.model = ai.model;
  route.office_network_http = ai.office_network_http;
  switch (ai.route) {
    case AiRouteChoice::off:
      route.kind = SavedAiRoute::Kind::off;
      break;
    case AiRouteChoice::service:
      route.kind = SavedAiRoute::Kind::service;
      break;
    case AiRouteChoice::openai:
      route.kind = SavedAiRoute::Kind::openai;
      route.api_key = std::move(key);
      break;
  }
  return route;
}

// Keeps the key where the user agreed it may be kept; answers the store used.
Coded<KeyStore> store_key(const std::filesystem::path& data_dir, const std::string& key,
                          bool file_allowed) {
  // The keyring is tried first. If it refuses and no file is allowed, the failure carries
  // kKeyringRefusedCode so the page can offer the file. With no keyring and no agreement, the
  // plain no-keyring message is returned. Both fallbacks answer file, and the caller then keeps
  // the key in the settings.
  if (keyring_available()) {
    auto saved = keyring_save_key(data_dir, key);
    if (saved) return KeyStore::keyring;
    if (!file_allowed) return fail(Failure(saved.error(), kKeyringRefusedCode));
  } else if (!file_allowed) {
    return fail(kNoKeyringMessage);
  }
  return KeyStore::file;
}

// The server's text is trimmed and passed to shown_value with kQuotedDetail as its limit.
std::string quoted_detail(std::string_view detail) { return shown_value(trim(detail), kQuotedDetail); }

// The three-digit status of an "AI request failed with NNN Reason: body" message.
std::optional<int> failed_status(std::string_view failure) {
  constexpr std::string_view kPrefix = "AI request failed with ";
  // For example, "AI request failed with 404 Not Found: …" gives 404. A message shorter than the
  // prefix plus three characters, or a non-digit among those three, gives none.
  if (!failure.starts_with(kPrefix) || failure.size() < kPrefix.size() + 3) return std::nullopt;
  int status = 0;
  for (std::size_t at = kPrefix.size(); at < kPrefix.size() + 3; ++at) {
    if (failure[at] < '0' || failure[at] > '9') return std::nullopt;
    status = status * 10 + (failure[at] - '0');
  }
  return status;
}

// "401 Unauthorized" and the body after it, from the same message.
std::pair<std::string, std::string> status_and_body(std::string_view failure) {
  constexpr std::string_view kPrefix = "AI request failed with ";
  // Called only after failed_status matched, so the prefix is known to be there. "… 401
  // Unauthorized: bad key" splits into "401 Unauthorized" and "bad key"; with no ": " the whole
  // rest is the status line and the body is empty.
  std::string_view rest = failure.substr(kPrefix.size());
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 2))};
}

}  // namespace

Result<Json> ai_settings_view(const std::filesystem::path& data_dir) {
  Json view;
  // When the environment sets the route, the view comes from it entirely and the settings file is
  // not read.
  if (ai_route_from_environment()) {
    view = environment_view();
  } else {
    auto settings = read_settings(data_dir);
    if (!settings) return fail(settings.error());
    view = saved_view(*settings);
  }
  view["keyring_available"] = keyring_available();
  view["built_in_service_url"] = text_or_null(built_in_service_url());
  return view;
}

Coded<Json> save_ai_settings(const std::filesystem::path& data_dir, const Json& ai) {
  // Checked before the environment test, so a malformed request fails with the invalid-arguments
  // code even while the environment decides the route.
  if (!ai.is_object()) {
    return fail(invalid_ai_args("save_settings", invalid_type(ai, "a map of AI settings")));
  }
  if (ai_route_from_environment()) return fail(kFromEnvironmentMessage);
  auto choice = read_dialog_choice(ai, "save_settings");
  if (!choice) return fail(choice.error());
  AiSettings next = std::move(choice->settings);
  const std::optional<std::string>& api_key = choice->api_key;
  const bool file_allowed = choice->file_allowed;

  // A file that cannot be read (damaged, or from a newer Corvina) is never overwritten: the
  // message names it, and whoever removes it starts afresh.
  auto current = read_settings(data_dir);
  // When the settings file cannot be read, nothing is written and the key stores are left
  // untouched.
  if (!current) return fail(current.error());
  Settings settings = std::move(*current);
  // The key store and file key carry over from the previous settings, so an absent api_key leaves
  // the saved key where it was.
  const AiSettings previous = settings.ai.value_or(AiSettings{});
  next.key_store = previous.key_store;
  next.file_key = previous.file_key;

  if (api_key) {
    const std::string key = trim(*api_key);
    // A key that is empty or only spaces removes the saved one: the keyring entry when it was kept
    // there, and the file copy by clearing file_key.
    if (key.empty()) {
      if (previous.key_store == KeyStore::keyring && keyring_available()) {
        if (auto removed = keyring_remove_key(data_dir); !removed) return fail(removed.error());
      }
      next.key_store = KeyStore::none;
      next.file_key.clear();
    } else {
      auto store = store_key(data_dir, key, file_allowed);
      if (!store) return fail(store.error());
      next.key_store = *store;
      // file_key is emptied when the keyring took the key, so the settings file holds a key only
      // when it is the store.
      next.file_key = *store == KeyStore::file ? key : std::string();
      // A key that moved to the file leaves no older copy behind in the keyring.
      if (*store == KeyStore::file && previous.key_store == KeyStore::keyring &&
          keyring_available()) {
        (void)keyring_remove_key(data_dir);
      }
    }
  }

  // Written only after the key step succeeded; the answer is the view read again from what was
  // just written.
  settings.ai = std::move(next);
  if (auto written = write_settings(data_dir, settings); !written) return fail(written.error());
  return ai_settings_view(data_dir);
}

SavedAiRouteLoader saved_ai_route_loader(const std::filesystem::path& data_dir) {
  // The path is captured by value, so the loader outlives the caller's path. Each call reads the
  // settings again, and it reads a key only on the OpenAI route.
  return [data_dir]() -> Result<std::optional<SavedAiRoute>> {
    auto settings = read_settings(data_dir);
    if (!settings) return fail(settings.error());
    // No saved AI section gives no route at all, which is not the same as an off route.
    if (!settings->ai) return std::optional<SavedAiRoute>();
    const AiSettings& ai = *settings->ai;
    std::string key;
    if (ai.route == AiRouteChoice::openai) {
      auto read = saved_key(data_dir, ai);
      if (!read) return fail(read.error());
      key = std::move(*read);
    }
    return std::optional<SavedAiRoute>(route_of(ai, std::move(key)));
  };
}

Json to_json(const AiTestOutcome& outcome) {
  Json out = Json::object();
  out["ok"] = outcome.ok;
  out["message"] = outcome.message;
  out["milliseconds"] = outcome.milliseconds;
  return out;
}

Result<AiTestOutcome> test_ai_connection(const std::filesystem::path& data_dir,
                                         const std::optional<Json>& shown) {
  // The timing starts before any settings or keyring reading, so it covers the whole test.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&started] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
  };
  // The route is read once (one keyring look-up) and handed to the request: the saved one, or
  // the dialog's as it stands, which is never written anywhere. Where the environment decides
  // the route, what it decides is tested, as every request would take it.
  SavedAiRouteLoader load = saved_ai_route_loader(data_dir);
  // The dialog's choice is ignored when the environment decides the route.
  if (shown && !ai_route_from_environment()) {
    auto choice = read_dialog_choice(*shown, "test_ai");
    if (!choice) {
      // Only a malformed request is an error. A refused address or a missing service address
      // becomes a failed outcome with that message.
      if (choice.error().code == kInvalidAiArgsCode) return fail(choice.error().message());
      return AiTestOutcome{false, choice.error(), elapsed()};
    }
    std::string key;
    if (choice->settings.route == AiRouteChoice::openai) {
      if (choice->api_key) {
        key = trim(*choice->api_key);  // typed, or "" for a key about to be removed
      } else {
        // With no api_key in the dialog, the saved key is used, read from wherever the saved
        // settings keep it; without saved AI settings the key stays empty.
        auto settings = read_settings(data_dir);
        if (!settings) return fail(settings.error());
        if (settings->ai) {
          auto read = saved_key(data_dir, *settings->ai);
          if (!read) return fail(read.error());
          key = std::move(*read);
        }
      }
    }
    // The dialog's route is built once here and copied out on each call; nothing from it is saved.
    load = [route = route_of(choice->settings, std::move(key))]() {
      return Result<std::optional<SavedAiRoute>>(std::optional<SavedAiRoute>(route));
    };
  }
  std::optional<Result<std::optional<SavedAiRoute>>> loaded;
  // Keeps the first result, failure included, so choose_ai_route and ai_interpret_search share one
  // read. It captures locals by reference and is used only within this call.
  const SavedAiRouteLoader once = [&]() {
    if (!loaded) loaded = load();
    return *loaded;
  };
  auto route = choose_ai_route(once);
  // No route was chosen, so there is no model to name.
  if (!route) return AiTestOutcome{false, plain_ai_test_failure(route.error(), std::nullopt), elapsed()};
  std::optional<std::string> model;
  // Only the OpenAI route has a model to name in a 404 message.
  if (const auto* openai = std::get_if<OpenAiConfig>(&*route)) model = openai->model;

  auto interpretation = ai_interpret_search(kTestDescription, once);
  if (!interpretation) {
    return AiTestOutcome{false, plain_ai_test_failure(interpretation.error(), model), elapsed()};
  }
  return AiTestOutcome{true, "Connection works: the AI read a test search.", elapsed()};
}

std::string plain_ai_test_failure(std::string_view failure,
                                  const std::optional<std::string>& model) {
  const std::string text(failure);
  // Messages are matched in order: exact known texts, unreachable addresses by prefix, HTTP
  // statuses, unreadable answers by prefix, then an answer without text. Anything else is returned
  // unchanged.
  if (text == kAiNotSetUpMessage) {
    return "AI assistance is not set up. Choose a way to reach an AI and save it first.";
  }
  if (text == kAiUnavailableMessage) {
    return "No API key is set for the OpenAI route (OPENAI_API_KEY is empty or missing).";
  }
  for (const char* prefix : {"Could not reach Corvina AI: ", "Could not reach OpenAI: "}) {
    if (text.starts_with(prefix)) {
      return "The AI address could not be reached (" +
             quoted_detail(std::string_view(text).substr(std::string_view(prefix).size())) +
             "). Check the address and that the server is running.";
    }
  }
  if (auto status = failed_status(text)) {
    const auto [status_line, body] = status_and_body(text);
    if (*status == 401 || *status == 403) {
      return "The AI server refused the key (" + status_line + "). Check the API key.";
    }
    if (*status == 404) {
      // A 404 is blamed on the model name only when a model was asked for and the body mentions
      // "model" in any letter case.
      if (model && ascii_lower(body).find("model") != std::string::npos) {
        return "The AI server does not have the model \"" + *model + "\" (" + status_line +
               "). Check the model name.";
      }
      return "The AI server has nothing at this address (" + status_line +
             "). Check the address; OpenAI-compatible addresses usually end in /v1.";
    }
    if (*status == 429) {
      return "The AI server is busy or its usage limit is reached (" + status_line + ").";
    }
    // For example, status 500 with body "oops" becomes "The AI server reported an error (500
    // Internal Server Error: oops)."
    return "The AI server reported an error (" + status_line +
           (body.empty() ? std::string() : ": " + quoted_detail(body)) + ").";
  }
  for (const char* prefix :
       {"Could not read Corvina AI response: ", "Could not read OpenAI response: ",
        "Could not parse AI search interpretation: "}) {
    if (text.starts_with(prefix)) {
      return "The AI server answered, but its answer could not be read (" +
             quoted_detail(std::string_view(text).substr(std::string_view(prefix).size())) +
             "). Check that the address is an AI server of the chosen kind.";
    }
  }
  if (text == "OpenAI response did not include text output.") {
    return "The AI server answered without any text. Check that the model can answer in "
           "JSON.";
  }
  return text;
}

}  // namespace corvina
