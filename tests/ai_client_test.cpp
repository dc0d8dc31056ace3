/*
 * Tests for the AI client. The first tests check pure helpers with tables of cases: how a route is
 * chosen from environment variables, saved settings and the build's default address; how base URLs
 * are trimmed; status text; text extraction from Responses answers; and host classification. The
 * later tests make real HTTP calls to an AiTestServer on this machine. `call_both` sends the same
 * canned reply through the product route and the OpenAI route, so one case checks that both routes
 * fail or succeed alike. All variable changes go through a ScopedAiEnvironment, either the
 * fixture's `env` or a local one.
 */
#include "ai/ai_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/http_client.h"
#include "tests/ai_test_server.h"

namespace corvina {
namespace {

using testing::AiTestServer;
using testing::CannedReply;
using testing::json_reply;
using testing::responses_answer;
using testing::ScopedAiEnvironment;

// A recognisable key, so tests can check that it is sent as the Bearer header and never shows up
// in an error message.
constexpr const char* kKey = "sk-test-0123456789abcdef";

class AiClientTest : public ::testing::Test {
 protected:
  // Every test in the fixture sets and unsets its variables through this object, never through the
  // raw environment.
  ScopedAiEnvironment env;

  // A minimal strict schema. It is built with nlohmann::json, which sorts object keys, so the
  // request body test expects "additionalProperties", "properties", "required", "type" in that
  // order.
  static nlohmann::json tiny_schema() {
    nlohmann::json schema;
    schema["type"] = "object";
    schema["properties"]["x"]["type"] = "string";
    schema["required"] = nlohmann::json::array({"x"});
    schema["additionalProperties"] = false;
    return schema;
  }
  // The keys go in as zeta, then alpha. The product route test expects `{"zeta":1,"alpha":"two"}`
  // on the wire, so Json keeps insertion order, unlike the sorted schema object.
  static Json ping() {
    Json request = Json::object();
    request["zeta"] = 1;
    request["alpha"] = "two";
    return request;
  }
  // One call on each route against `server`, which answers `canned` on both paths.
  static std::pair<Coded<Json>, Coded<std::string>> call_both(AiTestServer& server,
                                                               const CannedReply& canned,
                                                               const std::string& key = kKey) {
    // Both paths get the same canned reply, so a single reply setting covers both calls below.
    server.reply("/ai/test", canned);
    server.reply("/v1/responses", canned);
    // The service address is the bare server root, so this request lands on "/ai/test" with no
    // prefix.
    auto product = call_product_ai_body(CorvinaApiConfig{server.base_url()}, "/ai/test", ping());
    ::setenv("OPENAI_BASE_URL", (server.base_url() + "/v1").c_str(), 1);
    // The OpenAI route reads its API root from OPENAI_BASE_URL, which is set just above to the
    // server's "/v1", and adds "/responses" to it. The default key lets
    // KeyNeverShownInFailures-style checks search errors for kKey.
    auto openai = call_openai_responses(OpenAiConfig{key, "gpt-x"}, "sys", "user", "tiny",
                                        tiny_schema());
    return {product, openai};
  }
};

// The route as one line, or the failure message.
std::string route_summary(const Result<AiRoute>& route) {
  // A failed route prints as "fails: " plus its message. A service route prints its trimmed base
  // URL. An OpenAI route prints the full responses URL, the model and the key, so a case can show
  // which source each value came from.
  if (!route) return "fails: " + route.error();
  if (const auto* product = std::get_if<CorvinaApiConfig>(&*route)) {
    return "service " + product->base_url;
  }
  const auto& openai = std::get<OpenAiConfig>(*route);
  return "openai " + openai_responses_url(openai) + " " + openai.model + " key=" + openai.api_key;
}

TEST_F(AiClientTest, CorvinaBaseUrlFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // A build that names a service address, so "unset" has something to fall back on.
  set_default_api_base_url_for_testing("https://ai.vendor.example/prod/");
  // This is the built-in value with its trailing slash trimmed by the same rule that applies to
  // the variable.
  const std::string default_url = "https://ai.vendor.example/prod";
  // Only '/' is trimmed, so a trailing backslash survives. Blank or slash-only values turn the
  // route off, but invalid UTF-8 counts as unset, so that case falls back to the default instead.
  const Case cases[] = {
      {"unset gives the built-in default", std::nullopt, default_url},
      {"empty switches the route off", "", std::nullopt},
      {"spaces switch the route off", "   ", std::nullopt},
      {"a lone slash switches the route off", "/", std::nullopt},
      {"every trailing slash goes", "https://ai.example.com/prod///", "https://ai.example.com/prod"},
      {"a trailing backslash stays", "https://ai.example.com/prod\\", "https://ai.example.com/prod\\"},
      {"surrounding white space goes", "  https://ai.example.com/x/ \n", "https://ai.example.com/x"},
      {"invalid UTF-8 counts as unset", std::string("https://\xff.example.com"), default_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      env.set("CORVINA_API_BASE_URL", *c.value);
    } else {
      env.unset("CORVINA_API_BASE_URL");
    }
    auto config = corvina_api_config();
    // This is ASSERT rather than EXPECT, so a config that is present when none was expected is
    // never dereferenced against an empty `expected`.
    ASSERT_EQ(config.has_value(), c.expected.has_value());
    if (config) {
      EXPECT_EQ(config->base_url, *c.expected);
    }
  }
}

TEST_F(AiClientTest, TheBuildNamesNoServiceAddressUnlessTold) {
  // Nobody in the office chose an address: the program must not bring one of its own. Only
  // a vendor's build (-DCORVINA_DEFAULT_API_BASE_URL=...) names one.
  const std::string configured = CORVINA_CONFIGURED_API_BASE_URL;
  // The default address comes only from the compile-time macro, which is empty unless the build
  // defines one.
  EXPECT_EQ(default_corvina_api_base_url(), configured);
  // The rest of the test checks the no-address case, which a build with a default address cannot
  // reach.
  if (!configured.empty()) GTEST_SKIP() << "this build names " << configured;
  EXPECT_FALSE(corvina_api_config());
  // With no address anywhere, choosing a route fails with the "not set up" sentence rather than
  // the "not available" one.
  EXPECT_EQ(route_summary(choose_ai_route()), "fails: AI assistance is not set up.");
}

TEST_F(AiClientTest, OpenAiConfigFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> model;
    std::optional<OpenAiConfig> expected;
  };
  // The key is required and trimmed; blank means missing. The model is trimmed, and a blank or
  // unset model falls back to the default model. Example: " sk-1 " with no OPENAI_MODEL gives key
  // "sk-1" and the default model.
  const Case cases[] = {
      {"no key", std::nullopt, "gpt-x", std::nullopt},
      {"key of spaces", "   ", std::nullopt, std::nullopt},
      {"key trimmed, default model", " sk-1 ", std::nullopt, OpenAiConfig{"sk-1", "gpt-5.6-luna"}},
      {"model of spaces", "sk-1", "   ", OpenAiConfig{"sk-1", "gpt-5.6-luna"}},
      {"model trimmed", "sk-1", " gpt-x ", OpenAiConfig{"sk-1", "gpt-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.key ? env.set("OPENAI_API_KEY", *c.key) : env.unset("OPENAI_API_KEY");
    c.model ? env.set("OPENAI_MODEL", *c.model) : env.unset("OPENAI_MODEL");
    auto config = openai_config();
    if (!c.expected) {
      ASSERT_FALSE(config);
      // A missing key yields "not available right now", which is the message for a chosen OpenAI
      // route that cannot run. It is not the "not set up" message.
      EXPECT_EQ(config.error(), "AI assistance is not available right now.");
      continue;
    }
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->api_key, c.expected->api_key);
    EXPECT_EQ(config->model, c.expected->model);
  }
}

TEST_F(AiClientTest, RouteChoiceEnvironmentOverSavedOverBuild) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::optional<SavedAiRoute> saved;
    const char* built_in;
    const char* expected;
  };
  using Kind = SavedAiRoute::Kind;
  const SavedAiRoute local{Kind::openai, "http://127.0.0.1:8080/v1/", " llama ", " sk-saved "};
  // The precedence is environment, then saved settings, then the build. Example:
  // CORVINA_API_BASE_URL " / " trims to empty, which picks the OpenAI route from the environment,
  // so OPENAI_MODEL "gpt-x" and kKey win over the saved llama server. OPENAI_API_KEY alone selects
  // nothing. A saved "off" suppresses the build's address.
  const Case cases[] = {
      {"nothing anywhere", {}, std::nullopt, "", "fails: AI assistance is not set up."},
      {"a key alone chooses no route", {{"OPENAI_API_KEY", kKey}}, std::nullopt, "",
       "fails: AI assistance is not set up."},
      {"a key alone beside a built-in address: the service", {{"OPENAI_API_KEY", kKey}},
       std::nullopt, "https://ai.vendor.example/prod/", "service https://ai.vendor.example/prod"},
      {"the build's address", {}, std::nullopt, "https://ai.vendor.example/prod/",
       "service https://ai.vendor.example/prod"},
      {"saved OpenAI-compatible server", {}, local, "https://ai.vendor.example/prod/",
       "openai http://127.0.0.1:8080/v1/responses llama key=sk-saved"},
      {"saved server without model or key", {}, SavedAiRoute{Kind::openai, "", "", ""}, "",
       "openai https://api.openai.com/v1/responses gpt-5.6-luna key="},
      {"saved off beats the build's address", {}, SavedAiRoute{Kind::off, "", "", ""},
       "https://ai.vendor.example/prod/", "fails: AI assistance is not set up."},
      {"saved service at a typed address", {},
       SavedAiRoute{Kind::service, "https://ai.office.example/", "", ""}, "",
       "service https://ai.office.example"},
      {"saved service without address takes the build's", {},
       SavedAiRoute{Kind::service, "", "", ""}, "https://ai.vendor.example/prod/",
       "service https://ai.vendor.example/prod"},
      {"saved service without any address", {}, SavedAiRoute{Kind::service, "", "", ""}, "",
       "fails: AI assistance is not set up."},
      {"environment service beats saved settings",
       {{"CORVINA_API_BASE_URL", "https://ai.env.example/"}, {"OPENAI_API_KEY", kKey}}, local, "",
       "service https://ai.env.example"},
      {"environment OpenAI route beats saved settings",
       {{"CORVINA_API_BASE_URL", " / "}, {"OPENAI_API_KEY", kKey}, {"OPENAI_MODEL", "gpt-x"}},
       local, "", "openai https://api.openai.com/v1/responses gpt-x key=sk-test-0123456789abcdef"},
      {"environment OpenAI route without a key is not rescued by the saved key",
       {{"CORVINA_API_BASE_URL", ""}}, local, "",
       "fails: AI assistance is not available right now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scoped environment is created in each iteration and destroyed at its end, and this
    // case's variables are set on it.
    ScopedAiEnvironment scoped;
    for (const auto& [name, value] : c.environment) scoped.set(name, value);
    // An empty string here stands for a build that names no address.
    set_default_api_base_url_for_testing(std::string(c.built_in));
    int loads = 0;
    // The loader counts its calls, so the test can tell whether choosing the route read the saved
    // settings at all.
    const SavedAiRouteLoader saved = [&]() -> Result<std::optional<SavedAiRoute>> {
      ++loads;
      return c.saved;
    };
    EXPECT_EQ(route_summary(choose_ai_route(saved)), c.expected);
    // The environment's route never reads the settings (nor the keyring behind them).
    if (!c.environment.empty() && std::string(c.environment.front().first) == "CORVINA_API_BASE_URL") {
      // In this table, CORVINA_API_BASE_URL listed first marks the cases where the environment
      // picks the route. Those cases must not call the loader, even to reject its answer.
      EXPECT_EQ(loads, 0);
    }
  }
  // Settings that cannot be read fail the request with their own message.
  const SavedAiRouteLoader broken = []() -> Result<std::optional<SavedAiRoute>> {
    // The loader's failure message is passed through as the route error, unchanged.
    return fail("Could not read the settings file /x/settings.json: boom");
  };
  EXPECT_EQ(route_summary(choose_ai_route(broken)),
            "fails: Could not read the settings file /x/settings.json: boom");
}

TEST_F(AiClientTest, ResponsesEndpointFromOpenAiBaseUrl) {
  // The value is the API root as the SDKs take it, "/v1" included.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://api.openai.com/v1/responses"},
      {"", "https://api.openai.com/v1/responses"},
      {"  / ", "https://api.openai.com/v1/responses"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/responses"},
      {" http://127.0.0.1:11434/v1// ", "http://127.0.0.1:11434/v1/responses"},
      {"https://llm.office.example/openai/v1", "https://llm.office.example/openai/v1/responses"},
  };
  for (const auto& [value, expected] : cases) {
    // value_or labels the unset case in the trace, since an optional cannot be printed directly.
    SCOPED_TRACE(value.value_or("<unset>"));
    value ? env.set("OPENAI_BASE_URL", *value) : env.unset("OPENAI_BASE_URL");
    EXPECT_EQ(openai_responses_url(), expected);
  }
}

TEST_F(AiClientTest, StatusTextAndSuccessCheck) {
  const std::pair<long, const char*> texts[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
  };
  // The text is the code, a space and the reason phrase. A code without a known phrase, such as
  // 599, gets "<unknown status code>".
  for (const auto& [status, text] : texts) EXPECT_EQ(status_text(status), text);

  // Every 2xx status passes, and the body comes back untouched.
  for (long status : {200L, 204L, 299L}) {
    auto passed = openai_success_response(HttpResponse{status, "body", std::nullopt});
    ASSERT_TRUE(passed) << status;
    EXPECT_EQ(passed->body, "body");
  }
  // 300 is the first status that is refused. The message is "AI request failed with " plus the
  // status text, ": " and the body.
  auto refused = openai_success_response(HttpResponse{300, "moved", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "AI request failed with 300 Multiple Choices: moved");
  // When the third field carries a transport error, the partial body "par" is dropped and a fixed
  // sentence takes its place after the status text.
  auto unreadable = openai_success_response(HttpResponse{502, "par", "Timeout was reached"});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            "AI request failed with 502 Bad Gateway: OpenAI did not return an error body.");
}

TEST_F(AiClientTest, ExtractOpenAiText) {
  // A string top-level output_text wins, even if empty. A non-string one falls through to
  // "output", which must be an array. Inside it, non-object items, non-array content and
  // non-string text are skipped. Reasoning text is ignored. Consecutive output_text pieces are
  // joined, so "{\"a\":" and " 1}" give "{\"a\": 1}". A refusal alone gives no text. "text" beats
  // "output_text" within one piece.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"output_text": ""})", ""},
      {R"({"output_text": "direct", "output": [{"content": [{"text": "nested"}]}]})", "direct"},
      {R"({"output_text": 5, "output": [{"content": [{"text": "nested"}]}]})", "nested"},
      {R"({"output": [{"type": "reasoning"}, {"content": [{"type": "output_text", "text": "second"}]}]})",
       "second"},
      {R"({"output": [{"type": "reasoning", "content": [{"type": "reasoning_text", "text": "hmm"}]},)"
       R"( {"type": "message", "content": [{"type": "output_text", "text": "answer"}]}]})",
       "answer"},
      {R"({"output": [{"type": "message", "content": [{"type": "output_text", "text": "{\"a\":"},)"
       R"( {"type": "output_text", "text": " 1}"}]}]})",
       "{\"a\": 1}"},
      {R"({"output": [{"type": "message", "content": [{"type": "output_text", "text": ""}]}]})", ""},
      {R"({"output": [{"type": "message", "content": [{"type": "refusal", "refusal": "no"}]}]})",
       std::nullopt},
      {R"({"output": [{"type": "reasoning", "content": [{"type": "reasoning_text", "text": "only"}]}]})",
       std::nullopt},
      {R"({"output": [{"content": [{"text": "both", "output_text": "other"}]}]})", "both"},
      {R"({"output": [{"content": [{"output_text": "alt"}]}]})", "alt"},
      {R"({"output": [3, {"content": "x"}, {"content": [7, {"text": 1}, {"text": "late"}]}]})",
       "late"},
      {R"({"output": []})", std::nullopt},
      {R"({"output": {"content": [{"text": "not in an array"}]}})", std::nullopt},
      {R"([{"output_text": "array"}])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(extract_openai_text(Json::parse(answer)), expected);
  }
}

TEST_F(AiClientTest, LoopbackHosts) {
  // Only the exact loopback names count, and "localhost" is matched without regard to case.
  // Brackets around ::1 are accepted, as they appear in a URL.
  for (const char* host : {"127.0.0.1", "::1", "[::1]", "localhost", "LocalHost"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"127.0.0.2", "0.0.0.0", "localhost.example.com", "example.com", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST_F(AiClientTest, ProductRouteSendsTheRecordAsJson) {
  AiTestServer server;
  server.reply("/prod/ai/test", json_reply(R"({"ok": true})"));
  // The "/prod" prefix in the base URL is kept, so the call posts to "/prod/ai/test".
  auto answer = call_product_ai_body(CorvinaApiConfig{server.base_url() + "/prod"}, "/ai/test",
                                     ping());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json::parse(R"({"ok": true})"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/prod/ai/test");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The body is compact JSON in insertion order, with no spaces.
  EXPECT_EQ(requests[0].body, R"({"zeta":1,"alpha":"two"})");
  EXPECT_FALSE(requests[0].authorization) << "the service route sends no key";
}

TEST_F(AiClientTest, OpenAiRouteSendsTheEnvelopeAndAnswersTheText) {
  AiTestServer server;
  // The answer text ends in a newline, so the test can check that the text is returned without
  // trimming.
  server.reply("/v1/responses", json_reply(responses_answer("{\"x\": \"y\"}\n")));
  // The trailing slash on the root is trimmed, so the request still goes to "/v1/responses" and
  // not "/v1//responses".
  env.set("OPENAI_BASE_URL", server.base_url() + "/v1/");
  auto text = call_openai_responses(OpenAiConfig{kKey, "gpt-x"}, "System words.", "User words.",
                                    "tiny", tiny_schema());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\"x\": \"y\"}\n") << "the text is answered untouched";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kKey);
  // The envelope is serialised with sorted keys. It puts system and user messages in "input", asks
  // for low reasoning effort, and wraps the schema in a strict json_schema format under the given
  // name.
  EXPECT_EQ(requests[0].body,
            R"({"input":[{"content":"System words.","role":"system"},)"
            R"({"content":"User words.","role":"user"}],"model":"gpt-x",)"
            R"("reasoning":{"effort":"low"},"text":{"format":{"name":"tiny","schema":)"
            R"({"additionalProperties":false,"properties":{"x":{"type":"string"}},)"
            R"("required":["x"],"type":"object"},"strict":true,"type":"json_schema"}}})");
}

// The page tells two AI failures apart by their codes; every other failure has none.
TEST_F(AiClientTest, OnlyTheRateLimitAndAMissingConfigurationCarryCodes) {
  AiTestServer server;
  struct Case {
    int status;
    const char* code;
  };
  // Only 429 maps to the rate-limit code. 503, 500 and 403 fail with an empty code, on both
  // routes.
  const Case cases[] = {{429, kAiRateLimitedCode}, {503, ""}, {500, ""}, {403, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    CannedReply canned;
    canned.status = c.status;
    canned.body = "not available";
    canned.content_type = "text/plain";
    auto [product, openai] = call_both(server, canned);
    ASSERT_FALSE(product);
    EXPECT_EQ(product.error().code, c.code);
    ASSERT_FALSE(openai);
    EXPECT_EQ(openai.error().code, c.code);  // kept when the key is hidden from the message
  }

  // A slash-only address turns the service route off, so the OpenAI route is chosen. Without a
  // key, the route error carries the unavailable code along with its sentence.
  env.set("CORVINA_API_BASE_URL", "/");
  env.unset("OPENAI_API_KEY");
  auto route = choose_ai_route();
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().code, kAiUnavailableCode);
  EXPECT_EQ(route.error().message(), "AI assistance is not available right now.");
}

TEST_F(AiClientTest, StatusFailuresOnBothRoutes) {
  AiTestServer server;
  struct Case {
    int status;
    const char* body;
    const char* expected;
  };
  // Both routes format status failures the same way. An empty body leaves the message ending in ":
  // ".
  const Case cases[] = {
      {500, "boom", "AI request failed with 500 Internal Server Error: boom"},
      {429, R"({"error":"slow down"})",
       R"(AI request failed with 429 Too Many Requests: {"error":"slow down"})"},
      {404, "", "AI request failed with 404 Not Found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    CannedReply canned;
    canned.status = c.status;
    canned.body = c.body;
    canned.content_type = "text/plain";
    auto [product, openai] = call_both(server, canned);
    ASSERT_FALSE(product);
    EXPECT_EQ(product.error(), c.expected);
    ASSERT_FALSE(openai);
    EXPECT_EQ(openai.error(), c.expected);
  }
}

TEST_F(AiClientTest, RedirectIsAFailureAndIsNotFollowed) {
  AiTestServer server;
  CannedReply moved;
  moved.status = 302;
  moved.body = "elsewhere";
  // The reply names a Location on the same server, so any request that followed the redirect would
  // be recorded there.
  moved.headers["Location"] = server.base_url() + "/moved";
  auto [product, openai] = call_both(server, moved);
  ASSERT_FALSE(product);
  EXPECT_EQ(product.error(), "AI request failed with 302 Found: elsewhere");
  ASSERT_FALSE(openai);
  // No recorded request may have gone to "/moved", which proves neither route followed the
  // redirect.
  for (const auto& request : server.requests()) EXPECT_NE(request.path, "/moved");
}

TEST_F(AiClientTest, UnreadableAnswers) {
  AiTestServer server;
  auto [product, openai] = call_both(server, json_reply("this is not json"));
  ASSERT_FALSE(product);
  EXPECT_TRUE(product.error().starts_with("Could not read Corvina AI response: ")) << product.error();
  // The message must go on past the prefix, so the parser's own detail is included.
  EXPECT_GT(product.error().size(), std::string("Could not read Corvina AI response: ").size());
  ASSERT_FALSE(openai);
  EXPECT_TRUE(openai.error().starts_with("Could not read OpenAI response: ")) << openai.error();

  // Valid JSON with no text output gets its own sentence instead of a parse error.
  server.reply("/v1/responses", json_reply(R"({"output":[{"type":"reasoning"}]})"));
  auto no_text = call_openai_responses(OpenAiConfig{kKey, "m"}, "s", "u", "tiny", tiny_schema());
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error(), "OpenAI response did not include text output.");
}

TEST_F(AiClientTest, ClosedPortCannotBeReached) {
  int port = 0;
  {
    // The server lives only inside this block. Its port is used after the server has been
    // destroyed.
    AiTestServer gone;
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  env.set("OPENAI_BASE_URL", url);
  auto product = call_product_ai_body(CorvinaApiConfig{url}, "/ai/test", ping());
  ASSERT_FALSE(product);
  EXPECT_TRUE(product.error().starts_with("Could not reach Corvina AI: ")) << product.error();
  auto openai = call_openai_responses(OpenAiConfig{kKey, "m"}, "s", "u", "tiny", tiny_schema());
  ASSERT_FALSE(openai);
  EXPECT_TRUE(openai.error().starts_with("Could not reach OpenAI: ")) << openai.error();
  // Connection errors on the OpenAI route must not echo the key.
  EXPECT_EQ(openai.error().find(kKey), std::string::npos);
}

TEST_F(AiClientTest, SlowServerRunsIntoTheTimeOut) {
  AiTestServer server;
  // The timeout is shorter than the 1200 ms reply delay, so both calls give up before the answer
  // comes.
  set_request_timeout_for_testing(std::chrono::milliseconds(300));
  CannedReply slow = json_reply(R"({"ok": true})");
  slow.delay = std::chrono::milliseconds(1200);
  auto [product, openai] = call_both(server, slow);
  ASSERT_FALSE(product);
  EXPECT_TRUE(product.error().starts_with("Could not reach Corvina AI: ")) << product.error();
  ASSERT_FALSE(openai);
  EXPECT_TRUE(openai.error().starts_with("Could not reach OpenAI: ")) << openai.error();
  // A timeout is reported as "Could not reach", even though both requests did arrive at the
  // server.
  EXPECT_EQ(server.requests().size(), 2u) << "both requests did arrive";
}

TEST_F(AiClientTest, BodyThatStallsAfterTheStatusLine) {
  AiTestServer server;
  set_request_timeout_for_testing(std::chrono::milliseconds(300));
  CannedReply stalled = json_reply(R"({"answer": "this body never ends in time"})");
  stalled.delay = std::chrono::milliseconds(1200);
  // The status line is sent, and then the body stalls past the timeout. This is reported as "Could
  // not read ... response" instead of "Could not reach".
  stalled.stall_body = true;
  auto [product, openai] = call_both(server, stalled);
  ASSERT_FALSE(product);
  EXPECT_TRUE(product.error().starts_with("Could not read Corvina AI response: "))
      << product.error();
  ASSERT_FALSE(openai);
  EXPECT_TRUE(openai.error().starts_with("Could not read OpenAI response: ")) << openai.error();

  // With a failing status and a stalled body, the status decides the error. Both routes report the
  // same fixed sentence in place of the unreadable body.
  stalled.status = 500;
  auto [failed_product, failed_openai] = call_both(server, stalled);
  const std::string expected =
      "AI request failed with 500 Internal Server Error: OpenAI did not return an error body.";
  ASSERT_FALSE(failed_product);
  EXPECT_EQ(failed_product.error(), expected);
  ASSERT_FALSE(failed_openai);
  EXPECT_EQ(failed_openai.error(), expected);
}

TEST_F(AiClientTest, PlainHttpOnlyToThisComputer) {
  // 127.0.0.2 is this machine too, so the server would see any byte sent to it; but it is not
  // one of the loopback names plain http is allowed for.
  AiTestServer elsewhere("127.0.0.2");
  const std::string url = elsewhere.base_url();
  const std::string sentence =
      "An https address is required; plain http is only allowed for this computer "
      "(127.0.0.1, ::1 or localhost).";
  // The address is refused before anything is sent, which the empty request log checks below.
  auto product = call_product_ai_body(CorvinaApiConfig{url}, "/ai/test", ping());
  ASSERT_FALSE(product);
  EXPECT_EQ(product.error(), "Could not reach Corvina AI: " + sentence);
  env.set("OPENAI_BASE_URL", url);
  auto openai = call_openai_responses(OpenAiConfig{kKey, "m"}, "s", "u", "tiny", tiny_schema());
  ASSERT_FALSE(openai);
  EXPECT_EQ(openai.error(), "Could not reach OpenAI: " + sentence);
  EXPECT_TRUE(elsewhere.requests().empty());

  // A named host over plain http is refused with the same sentence, even though it is never
  // contacted.
  auto named = call_product_ai_body(CorvinaApiConfig{"http://ai.example.com/prod"}, "/x", ping());
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "Could not reach Corvina AI: " + sentence);

  // Another scheme is refused too. Only the prefix is checked, because the sentence may differ.
  auto other_scheme = call_product_ai_body(CorvinaApiConfig{"ftp://127.0.0.1/prod"}, "/x", ping());
  ASSERT_FALSE(other_scheme);
  EXPECT_TRUE(other_scheme.error().starts_with("Could not reach Corvina AI: "));
}

TEST(OfficeNetwork, WhichHostsCount) {
  // Private IPv4 ranges (10/8, 172.16/12, 192.168/16), link-local 169.254/16 and all of 127/8
  // count. So do IPv6 loopback, link-local with a zone, unique-local fd00, and IPv4-mapped forms
  // of these. Single-label names and ".local" names count, with any case and a trailing dot.
  // Public addresses, dotted public names, bare numbers, names with underscores and the empty
  // string do not.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.5", true},        {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.1.20", true},    {"192.169.1.20", false},
      {"169.254.7.7", true},     {"127.0.0.2", true},       {"8.8.8.8", false},
      {"::1", true},             {"[fe80::1%eth0]", true},  {"[fd00::5]", true},
      {"[2001:db8::1]", false},  {"::ffff:10.1.1.1", true}, {"::ffff:8.8.8.8", false},
      {"gpu-box", true},         {"GPU-Box.", true},        {"plotter.local", true},
      {"ai.office.example", false}, {"3232235777", false},  {"bad_name", false},
      {"", false},
  };
  for (const auto& [host, office] : cases) EXPECT_EQ(is_office_network_host(host), office) << host;
  // A name is a name, never an address of the office network by itself.
  EXPECT_FALSE(is_office_network_address("gpu-box"));
  EXPECT_TRUE(is_office_network_address("192.168.0.1"));
  // Plain http to an office-network name is allowed only when office_network reach is requested.
  // With the default reach, the same URL is refused.
  EXPECT_TRUE(check_request_address("http://gpu-box:8080/v1", PlainHttpReach::office_network));
  EXPECT_FALSE(check_request_address("http://gpu-box:8080/v1"));
}

TEST_F(AiClientTest, LoopbackRequestsBypassAProxy) {
  AiTestServer proxy;
  // Both proxy variables point at a server that records every request, so any request sent through
  // a proxy would show up there.
  env.set("http_proxy", proxy.base_url());
  env.set("all_proxy", proxy.base_url());
  AiTestServer server;
  server.reply("/ai/test", json_reply("{}"));
  auto answer = call_product_ai_body(CorvinaApiConfig{server.base_url()}, "/ai/test", ping());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(server.requests().size(), 1u);
  // The request to a loopback address must go directly to the server and bypass the proxy.
  EXPECT_TRUE(proxy.requests().empty()) << "a plain-http request left through the proxy";
}

TEST_F(AiClientTest, UntrustedCertificateIsRefused) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("corvina-ai-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto cert = folder / "cert.pem";
  const auto key = folder / "key.pem";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  // The test is skipped, and its folder removed, when openssl cannot make the certificate.
  if (std::system(command.c_str()) != 0) {
    std::filesystem::remove_all(folder);
    GTEST_SKIP() << "openssl is not available to make a certificate";
  }
  httplib::SSLServer server(cert.c_str(), key.c_str());
  int hits = 0;
  server.Post(".*", [&hits](const httplib::Request&, httplib::Response& response) {
    ++hits;
    response.set_content(R"({"ok": true})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto answer = call_product_ai_body(
      CorvinaApiConfig{"https://127.0.0.1:" + std::to_string(port)}, "/ai/test", ping());
  // The server is stopped, the thread joined and the folder removed before any assertion, because
  // an ASSERT failure returns early and would skip this cleanup.
  server.stop();
  thread.join();
  std::filesystem::remove_all(folder);

  ASSERT_FALSE(answer) << "a self-signed certificate must not be trusted";
  EXPECT_TRUE(answer.error().starts_with("Could not reach Corvina AI: ")) << answer.error();
  // The handler never ran, so the TLS handshake failed before any request was sent.
  EXPECT_EQ(hits, 0);
}

TEST_F(AiClientTest, KeyNeverShownInFailures) {
  AiTestServer server;
  env.set("OPENAI_BASE_URL", server.base_url() + "/v1");
  CannedReply echo;
  echo.status = 401;
  echo.content_type = "text/plain";
  // The server echoes the key in its 401 body. The expected message shows that the key is replaced
  // by "[hidden]" while the rest of the body stays.
  echo.body = std::string("Incorrect API key provided: ") + kKey;
  server.reply("/v1/responses", echo);
  auto failed = call_openai_responses(OpenAiConfig{kKey, "m"}, "s", "u", "tiny", tiny_schema());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "AI request failed with 401 Unauthorized: Incorrect API key provided: [hidden]");

  // A truncated JSON body that contains the key makes the parse fail. The parser's message must
  // not quote the key either.
  server.reply("/v1/responses", json_reply(std::string("{\"echo\": \"") + kKey));
  auto broken = call_openai_responses(OpenAiConfig{kKey, "m"}, "s", "u", "tiny", tiny_schema());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find(kKey), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace corvina
