#pragma once
// The two routes to a language model shared by the AI features: the product's own Corvina AI
// service, which answers each feature's record directly, and the OpenAI Responses API, which
// answers the model's JSON text for a named schema. The route is chosen again for every
// request, from the process environment when it names one, else from the settings the user
// saved in the app, else from the address the build names; with none of them AI is not set
// up and nothing is sent anywhere.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ai/http_client.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/result.h"

namespace corvina {

inline constexpr const char* kAiUnavailableMessage = "AI assistance is not available right now.";
// Codes of the AI failures the page answers with its own notices (beside the message, which
// stays what the user would otherwise read): the service refused for its rate or usage limit
// (status 429), no AI service is configured, or AI has not been set up at all.
inline constexpr const char* kAiRateLimitedCode = "ai_rate_limited";
inline constexpr const char* kAiUnavailableCode = "ai_unavailable";
inline constexpr const char* kAiNotSetUpCode = "ai_not_set_up";
inline constexpr const char* kAiNotSetUpMessage = "AI assistance is not set up.";
inline constexpr const char* kDefaultOpenAiModel = "gpt-5.6-luna";
// OPENAI_BASE_URL means what it means to the OpenAI SDKs and to local servers' instructions:
// the API root including its version segment, to which the endpoint's own path is appended.
inline constexpr const char* kOpenAiPublicBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kOpenAiResponsesPath = "/responses";
// How much of a model's refusal is quoted back to the user, in characters (code points).
inline constexpr std::size_t kRefusalQuoteLength = 200;

// The Corvina AI service's base URL: never empty, never ending in "/".
struct CorvinaApiConfig {
  std::string base_url;
  // The user agreed that plain http may go to a server on the office network.
  bool office_network_http = false;
};

struct OpenAiConfig {
  // Empty only for a server saved without a key: no Authorization header is sent then.
  std::string api_key;
  std::string model;
  // The API root ("/v1" included) chosen in the settings; none means OPENAI_BASE_URL or the
  // public root (see openai_responses_url).
  std::optional<std::string> api_root = std::nullopt;
  // The user agreed that plain http may go to a server on the office network.
  bool office_network_http = false;
};

// The built-in base URL, fixed when the program is built: empty unless the build names the
// address of a service its vendor runs (-DCORVINA_DEFAULT_API_BASE_URL=...).
std::string default_corvina_api_base_url();
// Tests stand in for a build that names an address; `std::nullopt` restores the built one.
void set_default_api_base_url_for_testing(std::optional<std::string> url);

// Trimmed, then every trailing forward slash removed (a backslash stays).
std::string normalize_base_url(std::string_view text);

// True when CORVINA_API_BASE_URL is set (as valid UTF-8): the environment then decides the
// route exactly as the variables always did, and saved settings are not read.
bool ai_route_from_environment();

// From CORVINA_API_BASE_URL (the built-in default when unset or not valid UTF-8): trimmed,
// trailing "/" removed; none when that leaves nothing, which switches the route off.
std::optional<CorvinaApiConfig> corvina_api_config();

// The trimmed OPENAI_API_KEY and the trimmed OPENAI_MODEL (default "gpt-5.6-luna"); fails
// with the "not available" message (code kAiUnavailableCode) when there is no usable key.
Coded<OpenAiConfig> openai_config();
// The model the environment names: trimmed OPENAI_MODEL, or "gpt-5.6-luna".
std::string openai_environment_model();

// The API root of the environment: OPENAI_BASE_URL (trimmed, trailing "/" removed; "/v1"
// included, e.g. "http://127.0.0.1:8080/v1") when it leaves something, else the public root
// "https://api.openai.com/v1".
std::string openai_environment_api_root();
// The Responses endpoint: the API root followed by "/responses".
std::string openai_responses_url();
std::string openai_responses_url(const OpenAiConfig& config);

// A route the user saved in the app, with the key already fetched from where it is kept.
struct SavedAiRoute {
  enum class Kind { off, openai, service };
  Kind kind = Kind::off;
  // Normalised; empty means the public OpenAI root, or for the service the build's address.
  std::string base_url;
  // Empty means the default model.
  std::string model;
  // Empty when no key is saved.
  std::string api_key;
  // The user agreed that the office network may see requests sent over plain http.
  bool office_network_http = false;
};
// Reads the saved route (none when nothing is saved). Called only when the environment does
// not decide, so a request on the environment's route never touches the settings or keyring.
using SavedAiRouteLoader = std::function<Result<std::optional<SavedAiRoute>>()>;

// The route a feature takes:
// 1. CORVINA_API_BASE_URL set: the Corvina AI service when it names an address (the OpenAI
//    variables are then not read), else OpenAI from OPENAI_API_KEY / OPENAI_MODEL, which
//    needs a key ("AI assistance is not available right now.").
// 2. Else the saved route: "off" is not set up; OpenAI with the saved root, model and key;
//    the service at the saved address, or the build's when none was typed.
// 3. Else the build's address when it names one.
// 4. Else "AI assistance is not set up.", answered before any connection is made.
using AiRoute = std::variant<CorvinaApiConfig, OpenAiConfig>;
Coded<AiRoute> choose_ai_route(const SavedAiRouteLoader& saved = {});

// "200 OK", "429 Too Many Requests", ...; unknown codes read "<unknown status code>".
std::string status_text(long status);

// The response itself for a 2xx status; otherwise the failure
// "AI request failed with <status>: <body>" (the body replaced by a fixed sentence when it
// could not be read), coded kAiRateLimitedCode for status 429.
Coded<HttpResponse> openai_success_response(HttpResponse response);

// The model's text in a Responses answer: `output_text` when it is a text; else every
// `output_text` part of the `message` elements of `output` (an element without `type` counts
// as a message, a part without `type` as an `output_text` part), joined in order, each part's
// `text` (or, failing that, its own `output_text`). Reasoning elements and their
// `reasoning_text` are never the answer. None when no such part exists.
std::optional<std::string> extract_openai_text(const Json& answer);

// The failure a Responses answer stands for even when it carries text: "The AI answer was cut
// off before it was complete (REASON)." for `status` "incomplete", else "The AI declined this
// request: " + the first refusal (cut to kRefusalQuoteLength characters) when a message
// holds a `refusal` part. None for an answer to be read normally.
std::optional<std::string> openai_answer_failure(const Json& answer);

// Posts `request` to base URL + `path` and answers the whole body as JSON. Failures carry
// "Could not reach Corvina AI: ", the status message, or "Could not read Corvina AI response: ".
Coded<Json> call_product_ai_body(const CorvinaApiConfig& config, std::string_view path,
                                  const Json& request);

// The same, with the body decoded as the feature's record by `read`.
template <class T>
Coded<T> call_product_ai(const CorvinaApiConfig& config, std::string_view path,
                         const Json& request,
                         const std::function<Result<T>(const Json&)>& read) {
  auto body = call_product_ai_body(config, path, request);
  if (!body) return fail(body.error());
  auto record = read(*body);
  if (!record) return fail("Could not read Corvina AI response: " + record.error());
  return record;
}

// The request envelope: members `input`, `model`, `reasoning`, `text` (written in alphabetical
// order, as is every object inside, the schema included).
nlohmann::json openai_request_envelope(const OpenAiConfig& config, std::string_view system_prompt,
                                       std::string_view user_prompt, std::string_view schema_name,
                                       const nlohmann::json& schema);

// Sends the envelope to the Responses endpoint with the key as bearer token and answers the
// model's text unchanged. No failure message contains the key.
Coded<std::string> call_openai_responses(const OpenAiConfig& config,
                                         std::string_view system_prompt,
                                         std::string_view user_prompt,
                                         std::string_view schema_name,
                                         const nlohmann::json& schema);

// Writes a hand-built (alphabetically ordered) JSON value as compact text; text that is not
// valid UTF-8 is replaced rather than refused.
std::string dump_sorted_json(const nlohmann::json& value, int indent = -1);

}  // namespace corvina
