/*
 * Tests for interpreting a file-search description with AI. A blank description is answered at
 * once with an empty interpretation. Otherwise the trimmed description goes either to the product
 * service, as {"description": ...}, or to the OpenAI route, which sends fixed prompts and a strict
 * schema and parses the returned text. The fixture's `env` points either route at its own
 * AiTestServer. Answers are cleaned: extensions are lowercased and stripped of dots and blanks.
 * Malformed answers and failed requests become error messages. The last test runs the same command
 * through the executable.
 */
#include "ai/search_interpretation.h"

#include <gtest/gtest.h>


#include "app/commands.h"
#include "tests/test_support.h"
#include "tests/ai_test_server.h"

namespace corvina {
namespace {

using testing::AiTestServer;
using testing::json_reply;
using testing::responses_answer;
using testing::ScopedAiEnvironment;

// A recognisable key, so tests can check that it is sent only on the OpenAI route.
constexpr const char* kKey = "sk-interpret-0123456789";

// A success is shown as its JSON form and a failure as a JSON string holding the message. One dump
// comparison therefore covers both outcomes.
Json interpretation_json(const Result<SearchInterpretation>& interpretation) {
  return interpretation ? to_json(*interpretation) : Json(interpretation.error());
}

class AiInterpretTest : public ::testing::Test {
 protected:
  ScopedAiEnvironment env;
  AiTestServer server;
};

TEST_F(AiInterpretTest, BlankDescriptionNeedsNoRequestAndNoConfiguration) {
  // No variables: a request would go to the built-in service address.
  for (const char* blank : {"", "   ", " \n\t\r\n "}) {
    auto interpretation = ai_interpret_search(blank);
    ASSERT_TRUE(interpretation) << interpretation.error();
    EXPECT_EQ(to_json(*interpretation).dump(),
              R"({"keywords":null,"extensions":[],"rough_time":null})");
  }
  // Even with a working service configured, a blank description sends no request.
  env.use_product_service(server);
  ASSERT_TRUE(ai_interpret_search("  \n "));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AiInterpretTest, ProductServiceAnswersAreReadAndCleaned) {
  env.use_product_service(server);
  env.set("OPENAI_API_KEY", kKey);  // ignored on this route
  struct Case {
    const char* name;
    const char* answer;
    const char* expected;
  };
  // Each extension is trimmed, lowercased and stripped of leading dots, and blank or dot-only ones
  // are dropped, but repeats stay. Keywords and rough_time are passed through as given. Unknown
  // members are ignored. Keywords and rough_time may be missing, but "extensions" is required and
  // must be a list.
  const Case cases[] = {
      {"extensions cleaned, texts passed on as given",
       R"({"keywords": "bridge, deck", "extensions": [".PDF", " dwg ", "", " .. "], "rough_time": "last week"})",
       R"({"keywords":"bridge, deck","extensions":["pdf","dwg"],"rough_time":"last week"})"},
      {"only an empty extensions list",
       R"({"extensions": []})",
       R"({"keywords":null,"extensions":[],"rough_time":null})"},
      {"repeats stay, case folded", R"({"extensions": ["pdf", "PDF"], "keywords": null})",
       R"({"keywords":null,"extensions":["pdf","pdf"],"rough_time":null})"},
      {"rough time untouched, unknown members ignored",
       R"({"extensions": ["XLSX"], "rough_time": "Last Week", "keywords": "  Pier 7 ", "extra": 1})",
       R"({"keywords":"  Pier 7 ","extensions":["xlsx"],"rough_time":"Last Week"})"},
      {"keywords without extensions", R"({"keywords": "bridge"})",
       R"("Could not read Corvina AI response: missing field `extensions`")"},
      {"extensions not a list", R"({"extensions": "pdf"})",
       R"("Could not read Corvina AI response: invalid type: string \"pdf\", expected a sequence")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("/ai/search/interpret", json_reply(c.answer));
    EXPECT_EQ(interpretation_json(ai_interpret_search("  bridge deck drawings \n")).dump(),
              c.expected);
  }
  // Every request carries the trimmed description and no Authorization header, even though
  // OPENAI_API_KEY is set.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.path, "/ai/search/interpret");
    EXPECT_EQ(request.body, R"({"description":"bridge deck drawings"})");
    EXPECT_FALSE(request.authorization);
  }

  // A JSON object that repeats "extensions" is rejected, not resolved to one of the two values.
  server.reply("/ai/search/interpret", json_reply(R"({"extensions": [], "extensions": ["pdf"]})"));
  auto repeated = ai_interpret_search("plans");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().starts_with("Could not read Corvina AI response: ")) << repeated.error();
  EXPECT_NE(repeated.error().find("duplicate field `extensions`"), std::string::npos)
      << repeated.error();
}

TEST_F(AiInterpretTest, OpenAiRouteSendsThePromptsAndSchema) {
  env.use_openai(server, kKey);
  env.set("OPENAI_MODEL", " gpt-x ");
  server.reply("/v1/responses",
               json_reply(responses_answer(
                   R"({"keywords":"bridge, deck","extensions":[".PDF"," dwg ",""],"rough_time":"last week"} )"
                   "\n")));
  // The description is trimmed before it goes into the prompt. The answer's trailing space and
  // newline do not stop it from parsing.
  auto interpretation = ai_interpret_search("\tbridge deck drawings from last week  ");
  ASSERT_TRUE(interpretation) << interpretation.error();
  EXPECT_EQ(to_json(*interpretation).dump(),
            R"({"keywords":"bridge, deck","extensions":["pdf","dwg"],"rough_time":"last week"})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].content_type, "application/json");
  const std::string user_prompt =
      "Description: bridge deck drawings from last week\n\nMap domain words to likely file "
      "types. Examples: spreadsheet/excel -> xlsx,xls,csv; CAD/drawing -> dwg,dxf; PDF -> pdf; "
      "Word/report/document -> docx,doc,pdf; photo/image -> jpg,jpeg,png. Extract useful "
      "project/filename keywords and rough date if mentioned.";
  // Serialising the prompt as JSON gives its escaped form, with "\n\n" as escapes, exactly as it
  // appears inside the request body.
  nlohmann::json user_content = user_prompt;
  EXPECT_EQ(
      requests[0].body,
      R"({"input":[{"content":"Interpret a non-technical user's local file search description. )"
      R"(Return only search filters. Do not invent exact filenames.","role":"system"},)"
      R"({"content":)" + user_content.dump() +
          R"(,"role":"user"}],"model":"gpt-x","reasoning":{"effort":"low"},)"
          R"("text":{"format":{"name":"search_interpretation","schema":{"additionalProperties":false,)"
          R"("properties":{"extensions":{"description":"Likely file extensions without dots, lowercase.",)"
          R"("items":{"type":"string"},"type":"array"},"keywords":{"description":)"
          R"("Short comma-separated practical filename/project terms. Exclude date words and generic words.",)"
          R"("type":["string","null"]},"rough_time":{"enum":["today","yesterday","last week","last month",null],)"
          R"("type":["string","null"]}},"required":["keywords","extensions","rough_time"],"type":"object"},)"
          R"("strict":true,"type":"json_schema"}}})");
}

// The search form sends labelled lines; the model reads each label once.
TEST_F(AiInterpretTest, TheUserPromptLabelsTheDescriptionOnce) {
  env.use_openai(server, kKey);
  // A bare description gets a "Description: " label. An already labelled one is not labelled
  // twice. Labelled lines from the form pass through as they are, and surrounding spaces are
  // trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"the deck drawing", "Description: the deck drawing\n\nMap domain words"},
      {" Description: the deck drawing ", "Description: the deck drawing\n\nMap domain words"},
      {"Keywords: pier 7\nDescription: the deck drawing",
       "Keywords: pier 7\nDescription: the deck drawing\n\nMap domain words"},
      {"Keywords: pier 7", "Keywords: pier 7\n\nMap domain words"},
  };
  for (const auto& [description, prompt_start] : cases) {
    SCOPED_TRACE(description);
    server.reply("/v1/responses", json_reply(responses_answer(R"({"keywords":null,"extensions":[],"rough_time":null})")));
    ASSERT_TRUE(ai_interpret_search(description));
    // Index 0 is the system message, so the user prompt is at index 1.
    const auto body = nlohmann::json::parse(server.requests().back().body);
    EXPECT_TRUE(body["input"][1]["content"].get<std::string>().starts_with(prompt_start))
        << body["input"][1]["content"];
  }
}

TEST_F(AiInterpretTest, OpenAiTextThatIsNotAnInterpretation) {
  env.use_openai(server, kKey);
  // The text must be exactly one interpretation object. Prose before or after it, an empty text, a
  // missing "extensions" and non-string extensions all fail.
  const char* const bad_texts[] = {
      "Here you go: {\"extensions\": []}",
      "{\"extensions\": []} and more",
      "",
      "{\"keywords\": \"x\"}",
      "{\"extensions\": [1]}",
  };
  for (const char* text : bad_texts) {
    SCOPED_TRACE(text);
    server.reply("/v1/responses", json_reply(responses_answer(text)));
    auto interpretation = ai_interpret_search("anything");
    ASSERT_FALSE(interpretation);
    EXPECT_TRUE(interpretation.error().starts_with("Could not parse AI search interpretation: "))
        << interpretation.error();
    // The message must go on past the prefix, so the parser's own detail is included.
    EXPECT_GT(interpretation.error().size(),
              std::string("Could not parse AI search interpretation: ").size());
  }
}

TEST_F(AiInterpretTest, RouteFailures) {
  // A blank address chooses the OpenAI route, and without a key that route is unavailable.
  env.set("CORVINA_API_BASE_URL", "   ");
  auto no_key = ai_interpret_search("bridge");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "AI assistance is not available right now.");

  env.use_product_service(server);
  testing::CannedReply boom;
  boom.status = 500;
  boom.body = "boom";
  boom.content_type = "text/plain";
  server.reply("/ai/search/interpret", boom);
  auto failed = ai_interpret_search("bridge");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "AI request failed with 500 Internal Server Error: boom");
}

// Without any variable, saved settings or an address named by the build, AI is not set up:
// the command fails at once, and a build that names an address reaches it.
TEST_F(AiInterpretTest, NothingConfiguredIsNotSetUp) {
  auto interpretation = ai_interpret_search("bridge deck");
  ASSERT_FALSE(interpretation);
  EXPECT_EQ(interpretation.error(), "AI assistance is not set up.");

  // The built-in address has a trailing slash. It is trimmed, so the request lands on
  // "/prod/ai/search/interpret" without a doubled slash.
  set_default_api_base_url_for_testing(server.base_url() + "/prod/");
  server.reply("/prod/ai/search/interpret", json_reply(R"({"extensions": ["pdf"]})"));
  auto built_in = ai_interpret_search("bridge deck");
  ASSERT_TRUE(built_in) << built_in.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/prod/ai/search/interpret");
}

TEST(ComposeSearchDescription, LabelledLines) {
  // Each part is trimmed, and a blank part is left out. The keywords line comes first, and the
  // lines are joined by a single newline.
  EXPECT_EQ(compose_search_description("  ", "\n"), "");
  EXPECT_EQ(compose_search_description(" pier 7 ", ""), "Keywords: pier 7");
  EXPECT_EQ(compose_search_description("", " the deck drawing "), "Description: the deck drawing");
  EXPECT_EQ(compose_search_description("pier", "deck"), "Keywords: pier\nDescription: deck");
}

// The command end to end, through the executable as the page's bridge would reach it.
TEST_F(AiInterpretTest, ThroughTheExecutable) {
  testing::TempDir dir;
  const std::string data = (dir / "data").string();
  // The executable takes "call", a data folder, the command name and its arguments as JSON. On
  // success it prints the result as one JSON line and exits with status 0.
  auto blank = testing::run_corvina({"call", "--data-dir", data, "ai_interpret_search",
                                     R"({"description":"   "})"});
  EXPECT_EQ(blank.status, 0) << blank.err;
  EXPECT_EQ(blank.out, "{\"keywords\":null,\"extensions\":[],\"rough_time\":null}\n");

  env.use_product_service(server);
  server.reply("/ai/search/interpret",
               json_reply(R"({"keywords":"deck","extensions":[".DWG"],"rough_time":null})"));
  auto answered = testing::run_corvina({"call", "--data-dir", data, "ai_interpret_search",
                                        R"({"description":" deck drawings "})"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(answered.out, "{\"keywords\":\"deck\",\"extensions\":[\"dwg\"],\"rough_time\":null}\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"description":"deck drawings"})");

  testing::CannedReply boom;
  boom.status = 500;
  boom.body = "boom";
  server.reply("/ai/search/interpret", boom);
  auto failed = testing::run_corvina({"call", "--data-dir", data, "ai_interpret_search",
                                      R"({"description":"deck"})"});
  // A failed command exits with status 1 and prints its message as a JSON string.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "\"AI request failed with 500 Internal Server Error: boom\"\n");

  // No variables, no saved settings and no address in the build: not set up, nothing sent.
  env.unset("CORVINA_API_BASE_URL");
  // With the service address unset, no route is available, so the count stays at the two requests
  // sent by the earlier calls.
  auto offline = testing::run_corvina({"call", "--data-dir", data, "ai_interpret_search",
                                       R"({"description":"deck"})"});
  EXPECT_EQ(offline.status, 1);
  EXPECT_EQ(offline.out, "\"AI assistance is not set up.\"\n");
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace corvina
