/*
 * Chooses how each AI request leaves the program and carries it out. choose_ai_route picks the
 * product service or the OpenAI Responses API from the environment, then the saved settings, then
 * the built-in address. Requests go through http_post_json, and openai_success_response turns any
 * non-2xx status into a coded failure on both routes. The product route parses the whole body as
 * JSON. The OpenAI route sends a strict-schema envelope, checks the answer for a cut-off or
 * refusal before taking its text, and strips the key from failures. The only shared state is the
 * test override of the built-in address, guarded by a mutex.
 */
#include "ai/ai_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/text.h"

#ifndef CORVINA_DEFAULT_API_BASE_URL
#error "CORVINA_DEFAULT_API_BASE_URL must be set by the build"
#endif

namespace corvina {
namespace {

// Plain http is allowed to reach only this computer unless the user agreed to the office network.
PlainHttpReach reach_of(bool office_network_http) {
  return office_network_http ? PlainHttpReach::office_network : PlainHttpReach::this_computer;
}

// An environment variable as text; none when unset or not valid UTF-8.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // Invalid UTF-8 counts as unset, so a CORVINA_API_BASE_URL holding bad bytes does not claim the
  // route.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The build's address unless a test stands in for another build.
std::mutex g_default_url_mutex;
// Read by default_corvina_api_base_url and written by set_default_api_base_url_for_testing, both
// under g_default_url_mutex; while empty, the build's macro is used.
std::optional<std::string> g_default_url_for_testing;

struct ReasonPhrase {
  long status;
  const char* phrase;
};

// Searched linearly by status_text; a code absent from the table is still formatted, with a
// placeholder phrase.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Keys this short are not secrets worth hiding (a local server's "local"); hiding them would
// only garble the message around them.
constexpr std::size_t kShortestHiddenKey = 8;

// Whatever a server or the client wrote, the key does not reach the user's screen.
std::string without_key(std::string message, const std::string& key) {
  // Every occurrence is replaced, each search resuming at the spot just replaced; a key shorter
  // than kShortestHiddenKey leaves the message as it was.
  if (key.size() < kShortestHiddenKey) return message;
  for (std::size_t at = message.find(key); at != std::string::npos; at = message.find(key, at)) {
    message.replace(at, key.size(), "[hidden]");
  }
  return message;
}

// True for an element of `output` that carries the model's answer: a `message`, or an
// element that does not say what it is (older servers leave `type` out).
bool is_message_element(const Json& item) {
  // A `type` that is not a string is treated like a missing one, so only an element explicitly
  // typed as something other than message is skipped.
  if (!item.is_object()) return false;
  auto type = item.find("type");
  return type == item.end() || !type->is_string() || *type == "message";
}

// True when `part` is of `type`, or does not say what it is.
bool typed_as(const Json& part, std::string_view type) {
  auto found = part.find("type");
  return found == part.end() || !found->is_string() || found->get_ref<const std::string&>() == type;
}

// Calls `visit` on every object part of every message element of `output`, in order.
template <class Visit>
void for_each_message_part(const Json& answer, Visit visit) {
  // A missing or non-array output, non-array content and non-object parts are all skipped without
  // failing, so a malformed answer simply yields no parts.
  auto output = answer.find("output");
  if (output == answer.end() || !output->is_array()) return;
  for (const auto& item : *output) {
    if (!is_message_element(item)) continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (part.is_object()) visit(part);
    }
  }
}

// At most `count` code points of valid UTF-8 text, never cutting one in half.
std::string first_characters(const std::string& text, std::size_t count) {
  // `end` is a byte offset advanced by next_code_point once per step, so the cut falls where a
  // step ended; text with fewer than `count` code points is returned whole.
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
    next_code_point(text, end);
  }
  return text.substr(0, end);
}

// The checks run in order: transport failure, status, unreadable body, JSON parsing,
// openai_answer_failure, and only then the text. A cut-off or refused answer therefore fails even
// when it carried text. Messages may still hold the key; call_openai_responses hides it.
Coded<std::string> openai_text_from_response(const OpenAiConfig& config,
                                             std::string_view request_body) {
  std::optional<std::string> bearer;
  // An empty key sends no Authorization header, for servers saved without one.
  if (!config.api_key.empty()) bearer = config.api_key;
  auto response = http_post_json(openai_responses_url(config), request_body, bearer,
                                 reach_of(config.office_network_http));
  if (!response) return fail("Could not reach OpenAI: " + response.error());
  auto success = openai_success_response(std::move(*response));
  if (!success) return fail(success.error());
  if (success->body_error) return fail("Could not read OpenAI response: " + *success->body_error);
  auto answer = parse_json(success->body);
  if (!answer) return fail("Could not read OpenAI response: " + answer.error());
  if (auto failure = openai_answer_failure(*answer)) return fail(std::move(*failure));
  auto text = extract_openai_text(*answer);
  if (!text) return fail("OpenAI response did not include text output.");
  return std::move(*text);
}

}  // namespace

std::string normalize_base_url(std::string_view text) {
  std::string url = trim(text);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string default_corvina_api_base_url() {
  std::lock_guard lock(g_default_url_mutex);
  // The override wins over the build's CORVINA_DEFAULT_API_BASE_URL, whose absence stops the build
  // at the #error above.
  return g_default_url_for_testing.value_or(CORVINA_DEFAULT_API_BASE_URL);
}

void set_default_api_base_url_for_testing(std::optional<std::string> url) {
  std::lock_guard lock(g_default_url_mutex);
  g_default_url_for_testing = std::move(url);
}

bool ai_route_from_environment() {
  return environment_text("CORVINA_API_BASE_URL").has_value();
}

std::optional<CorvinaApiConfig> corvina_api_config() {
  const std::string value =
      environment_text("CORVINA_API_BASE_URL").value_or(default_corvina_api_base_url());
  std::string base_url = normalize_base_url(value);
  if (base_url.empty()) return std::nullopt;
  return CorvinaApiConfig{std::move(base_url)};
}

Coded<OpenAiConfig> openai_config() {
  const std::string key = trim(environment_text("OPENAI_API_KEY").value_or(""));
  // The key is trimmed first, so one made only of spaces counts as missing.
  if (key.empty()) return fail(Failure(kAiUnavailableMessage, kAiUnavailableCode));
  return OpenAiConfig{key, openai_environment_model()};
}

std::string openai_environment_model() {
  std::string model = trim(environment_text("OPENAI_MODEL").value_or(""));
  if (model.empty()) model = kDefaultOpenAiModel;
  return model;
}

std::string openai_environment_api_root() {
  std::string base = normalize_base_url(environment_text("OPENAI_BASE_URL").value_or(""));
  // A blank or slash-only OPENAI_BASE_URL falls back to the public root.
  if (base.empty()) base = kOpenAiPublicBaseUrl;
  return base;
}

std::string openai_responses_url() { return openai_environment_api_root() + kOpenAiResponsesPath; }

std::string openai_responses_url(const OpenAiConfig& config) {
  // No api_root (the environment route) defers to OPENAI_BASE_URL. A present but blank root, as a
  // saved route without an address gives, goes straight to the public root and ignores the
  // environment.
  if (!config.api_root) return openai_responses_url();
  std::string root = normalize_base_url(*config.api_root);
  if (root.empty()) root = kOpenAiPublicBaseUrl;
  return root + kOpenAiResponsesPath;
}

Coded<AiRoute> choose_ai_route(const SavedAiRouteLoader& saved) {
  // When the environment decides, the saved loader is never called, so settings and keyring stay
  // untouched. An empty CORVINA_API_BASE_URL switches to OpenAI, which fails without a key.
  if (ai_route_from_environment()) {
    if (auto product = corvina_api_config()) return AiRoute(std::move(*product));
    auto openai = openai_config();
    if (!openai) return fail(openai.error());
    return AiRoute(std::move(*openai));
  }
  std::optional<SavedAiRoute> route;
  if (saved) {
    auto loaded = saved();
    // A failing loader fails the route rather than falling back to the built-in address.
    if (!loaded) return fail(loaded.error());
    route = std::move(*loaded);
  }
  const std::string built_in = normalize_base_url(default_corvina_api_base_url());
  // With nothing saved, the built-in address is used when the build named one; otherwise AI is not
  // set up.
  if (!route) {
    if (built_in.empty()) return fail(Failure(kAiNotSetUpMessage, kAiNotSetUpCode));
    return AiRoute(CorvinaApiConfig{built_in});
  }
  switch (route->kind) {
    case SavedAiRoute::Kind::off:
      return fail(Failure(kAiNotSetUpMessage, kAiNotSetUpCode));
    case SavedAiRoute::Kind::service: {
      std::string base_url = normalize_base_url(route->base_url);
      // A service saved without an address uses the built-in one; if that is empty too, AI is not
      // set up.
      if (base_url.empty()) base_url = built_in;
      if (base_url.empty()) return fail(Failure(kAiNotSetUpMessage, kAiNotSetUpCode));
      return AiRoute(CorvinaApiConfig{std::move(base_url), route->office_network_http});
    }
    case SavedAiRoute::Kind::openai: {
      std::string model = trim(route->model);
      if (model.empty()) model = kDefaultOpenAiModel;
      // The key is passed even when empty; openai_text_from_response then sends no bearer token.
      return AiRoute(OpenAiConfig{trim(route->api_key), std::move(model),
                                  normalize_base_url(route->base_url),
                                  route->office_network_http});
    }
  }
  // Reached only for a Kind value outside the three enumerators.
  return fail(Failure(kAiNotSetUpMessage, kAiNotSetUpCode));
}

std::string status_text(long status) {
  for (const auto& entry : kReasonPhrases) {
    if (entry.status == status) return fmt::format("{:03} {}", status, entry.phrase);
  }
  // `{:03}` pads to three digits, e.g. 99 gives "099 <unknown status code>".
  return fmt::format("{:03} <unknown status code>", status);
}

Coded<HttpResponse> openai_success_response(HttpResponse response) {
  // Both the product and OpenAI routes use this check, so service errors read the same way.
  if (response.status >= 200 && response.status <= 299) return response;
  // The body is shown through shown_value, or replaced by a fixed sentence when it could not be
  // read. Status 429 gets kAiRateLimitedCode; every other status gets an empty code.
  const std::string body = response.body_error ? std::string("OpenAI did not return an error body.")
                                               : shown_value(response.body);
  constexpr long kTooManyRequests = 429;
  return fail(Failure("AI request failed with " + status_text(response.status) + ": " + body,
                      response.status == kTooManyRequests ? kAiRateLimitedCode : ""));
}

std::optional<std::string> extract_openai_text(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  // A top-level string output_text wins outright, and the output array is not examined.
  if (auto direct = answer.find("output_text"); direct != answer.end() && direct->is_string()) {
    return direct->get<std::string>();
  }
  std::optional<std::string> joined;
  for_each_message_part(answer, [&joined](const Json& part) {
    if (!typed_as(part, "output_text")) return;
    for (const char* member : {"text", "output_text"}) {
      if (auto text = part.find(member); text != part.end() && text->is_string()) {
        // Parts are concatenated in order with nothing between them, e.g. texts "ab" and "cd" give
        // "abcd". The result stays none only when no part had a string text, so a single empty
        // text gives an empty string.
        joined = joined.value_or("") + text->get_ref<const std::string&>();
        return;
      }
    }
  });
  return joined;
}

std::optional<std::string> openai_answer_failure(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  // Incomplete is checked before refusals, so a cut-off answer is reported as such even if it also
  // holds a refusal.
  if (auto status = answer.find("status");
      status != answer.end() && status->is_string() && *status == "incomplete") {
    std::string reason = "no reason given";
    if (auto details = answer.find("incomplete_details");
        details != answer.end() && details->is_object()) {
      if (auto given = details->find("reason"); given != details->end() && given->is_string()) {
        reason = given->get<std::string>();
      }
    }
    return "The AI answer was cut off before it was complete (" + reason + ").";
  }
  std::optional<std::string> refusal;
  for_each_message_part(answer, [&refusal](const Json& part) {
    // Only the first refusal part is kept; one without a string `refusal` still counts and is
    // quoted as empty.
    if (refusal) return;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string() || *type != "refusal") return;
    auto words = part.find("refusal");
    refusal = words != part.end() && words->is_string() ? words->get<std::string>() : "";
  });
  if (!refusal) return std::nullopt;
  return "The AI declined this request: " + first_characters(*refusal, kRefusalQuoteLength);
}

Coded<Json> call_product_ai_body(const CorvinaApiConfig& config, std::string_view path,
                                  const Json& request) {
  // The body is compact, and invalid UTF-8, for instance in file names, is replaced instead of
  // making the dump throw.
  const std::string body = request.dump(-1, ' ', false, Json::error_handler_t::replace);
  // No bearer token is sent to the service, and `path` is appended to the slash-free base URL.
  auto response = http_post_json(config.base_url + std::string(path), body, std::nullopt,
                                 reach_of(config.office_network_http));
  if (!response) return fail("Could not reach Corvina AI: " + response.error());
  auto success = openai_success_response(std::move(*response));
  if (!success) return fail(success.error());
  if (success->body_error) {
    return fail("Could not read Corvina AI response: " + *success->body_error);
  }
  auto answer = parse_json(success->body);
  if (!answer) return fail("Could not read Corvina AI response: " + answer.error());
  return std::move(*answer);
}

nlohmann::json openai_request_envelope(const OpenAiConfig& config, std::string_view system_prompt,
                                       std::string_view user_prompt, std::string_view schema_name,
                                       const nlohmann::json& schema) {
  // The system and user prompts go as the two input messages, in that order.
  nlohmann::json system_message;
  system_message["role"] = "system";
  system_message["content"] = std::string(system_prompt);
  nlohmann::json user_message;
  user_message["role"] = "user";
  user_message["content"] = std::string(user_prompt);

  nlohmann::json format;
  format["type"] = "json_schema";
  format["name"] = std::string(schema_name);
  // strict makes the answer follow `schema` exactly, which is why the cleanup schema lists every
  // property as required.
  format["strict"] = true;
  format["schema"] = schema;

  nlohmann::json envelope;
  envelope["model"] = config.model;
  envelope["input"] = nlohmann::json::array({std::move(system_message), std::move(user_message)});
  envelope["text"]["format"] = std::move(format);
  envelope["reasoning"]["effort"] = "low";
  return envelope;
}

Coded<std::string> call_openai_responses(const OpenAiConfig& config,
                                         std::string_view system_prompt,
                                         std::string_view user_prompt,
                                         std::string_view schema_name,
                                         const nlohmann::json& schema) {
  const std::string body = dump_sorted_json(
      openai_request_envelope(config, system_prompt, user_prompt, schema_name, schema));
  auto text = openai_text_from_response(config, body);
  // The key is removed from the message while the failure code is kept, so the page still
  // recognises rate limits and unavailability.
  if (!text) return fail(Failure(without_key(text.error(), config.api_key), text.error().code));
  return text;
}

std::string dump_sorted_json(const nlohmann::json& value, int indent) {
  // nlohmann::json's default object type keeps keys sorted, so the text comes out in alphabetical
  // order; an indent of -1 writes a single line.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvina
