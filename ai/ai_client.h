#pragma once
// The two routes to a language model shared by the AI features: the product's own Corvina AI
// service, which answers each feature's record directly, and the OpenAI Responses API, which
// answers the model's JSON text for a named schema. Configuration comes from the process
// environment and is read again for every request; nothing is cached or stored.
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
// (status 429), or no AI service is configured.
inline constexpr const char* kAiRateLimitedCode = "ai_rate_limited";
inline constexpr const char* kAiUnavailableCode = "ai_unavailable";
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
};

struct OpenAiConfig {
  std::string api_key;
  std::string model;
};

// The built-in base URL, fixed when the program is built.
std::string default_corvina_api_base_url();

// From CORVINA_API_BASE_URL (the built-in default when unset or not valid UTF-8): trimmed,
// trailing "/" removed; none when that leaves nothing, which switches the route off.
std::optional<CorvinaApiConfig> corvina_api_config();

// The trimmed OPENAI_API_KEY and the trimmed OPENAI_MODEL (default "gpt-5.6-luna"); fails
// with the "not available" message (code kAiUnavailableCode) when there is no usable key.
Coded<OpenAiConfig> openai_config();

// The Responses endpoint: OPENAI_BASE_URL (trimmed, trailing "/" removed; the API root
// including "/v1", e.g. "http://127.0.0.1:8080/v1") when it leaves something, else the public
// root "https://api.openai.com/v1"; followed by "/responses".
std::string openai_responses_url();

// The route a feature takes: the Corvina AI service whenever it is configured (the OpenAI
// settings are then not read), else OpenAI, which needs a key.
using AiRoute = std::variant<CorvinaApiConfig, OpenAiConfig>;
Coded<AiRoute> choose_ai_route();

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
