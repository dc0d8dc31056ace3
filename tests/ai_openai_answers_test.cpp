// Both AI commands against a loopback server that answers the shapes real OpenAI-compatible
// servers send: reasoning models, answers split over parts, refusals and cut-off answers,
// and the base URL written as those servers' instructions write it.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include "ai/http_client.h"
#include "app/commands.h"
#include "tests/ai_test_server.h"
#include "tests/test_support.h"

namespace corvina {
namespace {

using testing::AiTestServer;
using testing::json_reply;
using testing::ScopedAiEnvironment;

// The key the OpenAI route is given; expect_requests_reached_the_endpoint checks that every
// request carried it as a Bearer token.
constexpr const char* kKey = "sk-answers-0123456789";

// One command and the model text it is answered with on the OpenAI route.
struct Feature {
  const char* command;
  const char* arguments;
  // The text the fake model answers with; each AnswerCase wraps it into a whole server body,
  // whole, split, cut short or left out.
  std::string model_text;
  // What the command answered on success, reduced to what the model's text decided.
  std::function<std::string(const Json&)> summary;
  // Compared with summary's result whenever the answer case expects no failure.
  std::string expected_summary;
};

// One entry per AI command. The search entry's expected extensions differ from the model's: ".PDF"
// must come back as "pdf", with the dot dropped and the letters lowered, while "dwg" stays as it
// is.
std::vector<Feature> features() {
  return {
      {"ai_interpret_search", R"({"description": "deck drawings"})",
       R"({"keywords":"deck","extensions":[".PDF","dwg"],"rough_time":"last week"})",
       [](const Json& answer) { return answer.dump(); },
       R"({"keywords":"deck","extensions":["pdf","dwg"],"rough_time":"last week"})"},
      {"ai_cleanup_suggestions", R"({"limit": 8})",
       R"({"suggestions":[{"kind":"Plans","action":"move","title":"Group","reason":"Same job",)"
       R"("suggested_name":null,"suggested_folder":"/projects/Bridge","warning":null,)"
       R"("file_indices":[0]}]})",
       [](const Json& answer) {
         // Any other shape falls back to the whole dump, so a wrong answer fails the comparison
         // and shows itself instead of throwing on a missing element.
         if (!answer.is_array() || answer.size() != 1) return answer.dump();
         const Json& made = answer[0];
         // Checks the id "ai-0", the kind with "AI: " in front, and that file_indices [0] resolved
         // to plan.pdf, the single row SetUp inserts.
         return made["id"].get<std::string>() + " | " + made["kind"].get<std::string>() + " | " +
                made["files"][0]["name"].get<std::string>();
       },
       "ai-0 | AI: Plans | plan.pdf"},
  };
}

// A JSON array of exactly these elements (a braced list of one element would not be one).
nlohmann::json list(std::initializer_list<nlohmann::json> elements) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& element : elements) array.push_back(element);
  return array;
}

// A content part of type "refusal"; the commands must report its words as a declined request
// rather than read them as the answer.
nlohmann::json refusal_part(const std::string& words) {
  return {{"type", "refusal"}, {"refusal", words}};
}

// A Responses-style output_text part with an empty annotations array.
nlohmann::json output_text_part(const std::string& text) {
  return {{"type", "output_text"}, {"text", text}, {"annotations", nlohmann::json::array()}};
}

// Wraps content parts in a completed assistant message, one element of the response's output list.
nlohmann::json message(nlohmann::json content) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"status", "completed"},
          {"role", "assistant"},
          {"content", std::move(content)}};
}

// An open-weight reasoning model's private thoughts, as local servers put them first.
nlohmann::json reasoning_element() {
  return {{"id", "rs_1"},
          {"type", "reasoning"},
          {"summary", nlohmann::json::array()},
          {"content", list({{{"type", "reasoning_text"},
                             {"text", "The user wants deck drawings, so pdf and dwg."}}})}};
}

// Builds a Responses-style body. incomplete_details stays null unless a reason is passed, so
// status "incomplete" without a reason yields null details, the shape
// IncompleteWithoutAReasonStillSaysSo needs.
std::string response(nlohmann::json output, const char* status = "completed",
                     const char* incomplete_reason = nullptr) {
  nlohmann::json answer = {{"id", "resp_1"},
                           {"object", "response"},
                           {"status", status},
                           {"output", std::move(output)}};
  answer["incomplete_details"] = nullptr;
  if (incomplete_reason != nullptr) answer["incomplete_details"] = {{"reason", incomplete_reason}};
  return answer.dump();
}

// 190 letters and 15 two-byte characters: the quote ends after the tenth "é".
const std::string kLongRefusal = std::string(190, 'x') + "ééééééééééééééé";

// A table row pairing one server body shape with the outcome both commands must report for it.
struct AnswerCase {
  const char* name;
  // The server's body for the model's text.
  std::function<std::string(const std::string&)> body;
  // The failure expected; none when the text must be read as the answer.
  std::optional<std::string> failure;
};

// Each case runs against both features in AnswerShapesOfRealServers; the first case (reasoning,
// then the message) is also the body BaseUrlIsTheApiRootWithVersion uses.
const AnswerCase kAnswerCases[] = {
    {"reasoning element with reasoning_text before the message",
     [](const std::string& text) {
       // The reasoning element comes first, so the answer passes only if its reasoning_text is
       // skipped and the message's text is read.
       return response(list({reasoning_element(), message(list({output_text_part(text)}))}));
     },
     std::nullopt},
    {"message with the text split over two output_text parts",
     [](const std::string& text) {
       // Split at the byte midpoint; both model texts are plain ASCII, so each half is still valid
       // text, and the answer parses only if the parts are joined in order.
       const std::size_t half = text.size() / 2;
       return response(list({reasoning_element(), message(list({output_text_part(text.substr(0, half)),
                                                              output_text_part(text.substr(half))}))}));
     },
     std::nullopt},
    {"top-level output_text",
     [](const std::string& text) {
       // No output list at all, only a top-level output_text field holding the whole text.
       return nlohmann::json{{"object", "response"}, {"status", "completed"}, {"output_text", text}}
           .dump();
     },
     std::nullopt},
    {"element without type",
     [](const std::string& text) {
       // An element with a role and content but no "type"; its output_text part must still be
       // read.
       nlohmann::json untyped = {{"role", "assistant"}};
       untyped["content"] = list({output_text_part(text)});
       return response(list({untyped}));
     },
     std::nullopt},
    {"only reasoning, no message",
     [](const std::string&) { return response(list({reasoning_element()})); },
     "OpenAI response did not include text output."},
    {"short refusal",
     [](const std::string&) {
       // A refusal alone; its words are quoted after "The AI declined this request: ".
       return response(list({message(list({refusal_part("I can't help with that.")}))}));
     },
     "The AI declined this request: I can't help with that."},
    {"long refusal is cut to 200 characters",
     [](const std::string&) {
       // The expected quote keeps the 190 "x" and ten "é": 200 characters but 210 bytes, so the
       // cut must count characters, not bytes, and must not split an "é".
       return response(list({reasoning_element(), message(list({refusal_part(kLongRefusal)}))}));
     },
     "The AI declined this request: " + std::string(190, 'x') + "éééééééééé"},
    {"incomplete with the whole text",
     [](const std::string& text) {
       // Status "incomplete" is a failure even though the text is whole and would parse; the
       // reason from incomplete_details appears in the parentheses.
       return response(list({message(list({output_text_part(text)}))}), "incomplete",
                       "content_filter");
     },
     "The AI answer was cut off before it was complete (content_filter)."},
    {"incomplete with cut-off text",
     [](const std::string& text) {
       // Half the text is not valid JSON, yet the failure must name the cut-off and its reason
       // rather than a parse error.
       return response(list({message(list({output_text_part(text.substr(0, text.size() / 2))}))}),
                       "incomplete", "max_output_tokens");
     },
     "The AI answer was cut off before it was complete (max_output_tokens)."},
};

// Members are built in declaration order, so the environment, server and directory exist before
// the app opens in dir.
class AiOpenAiAnswersTest : public ::testing::Test {
 protected:
  ScopedAiEnvironment env;
  AiTestServer server;
  testing::TempDir dir;
  Application app = testing::open_test_app(dir);

  // Puts one file straight into the database so the cleanup command has a file for file_indices
  // [0] to name.
  void SetUp() override {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard) << guard.error();
    auto insert = guard->db().prepare(
        "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
        "indexed_at, source_root, search_tokens) VALUES ('/projects/site/plan.pdf', "
        "'plan.pdf', 'pdf', 100, NULL, 1000, 2000, '/projects', '')");
    ASSERT_TRUE(insert) << insert.error();
    auto ran = insert->run();
    ASSERT_TRUE(ran) << ran.error();
  }

  // The command's summary on success, else its failure message.
  std::string run(const Feature& feature) {
    // On failure the error text itself is returned, so one EXPECT_EQ compares either outcome
    // against the case's expected string.
    auto answer = dispatch(app, feature.command, feature.arguments);
    if (!answer) return answer.error();
    return feature.summary(Json::parse(*answer));
  }

  // Each command must have sent exactly one request, so count equals the number of runs, failing
  // cases included.
  void expect_requests_reached_the_endpoint(std::size_t count) {
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), count);
    for (const auto& request : requests) {
      EXPECT_EQ(request.path, "/v1/responses");
      EXPECT_EQ(request.user_agent, "Corvina/0.1.0");
      EXPECT_EQ(request.authorization, std::string("Bearer ") + kKey);
    }
  }
};

TEST_F(AiOpenAiAnswersTest, AnswerShapesOfRealServers) {
  env.use_openai(server, kKey);
  std::size_t sent = 0;
  for (const auto& answer_case : kAnswerCases) {
    for (const auto& feature : features()) {
      SCOPED_TRACE(std::string(answer_case.name) + " / " + feature.command);
      // The reply is set again for every pair, so each request meets the body built from that
      // feature's own model text.
      server.reply("/v1/responses", json_reply(answer_case.body(feature.model_text)));
      // value_or: a case with no failure expects the feature's summary instead.
      EXPECT_EQ(run(feature), answer_case.failure.value_or(feature.expected_summary));
      ++sent;
    }
  }
  // 9 cases × 2 features = 18 requests; even the failing cases must have reached the server.
  expect_requests_reached_the_endpoint(sent);
}

TEST_F(AiOpenAiAnswersTest, IncompleteWithoutAReasonStillSaysSo) {
  env.use_openai(server, kKey);
  for (const auto& feature : features()) {
    SCOPED_TRACE(feature.command);
    server.reply("/v1/responses",
                 json_reply(response(list({message(list({output_text_part(feature.model_text)}))}),
                                     "incomplete")));
    // Status "incomplete" with null incomplete_details must still be a cut-off failure, worded
    // with "no reason given".
    EXPECT_EQ(run(feature), "The AI answer was cut off before it was complete (no reason given).");
  }
}

// OPENAI_BASE_URL as local servers' instructions and the SDKs write it: the root with "/v1".
TEST_F(AiOpenAiAnswersTest, BaseUrlIsTheApiRootWithVersion) {
  env.use_openai(server, kKey);
  // The root with "/v1", with a trailing slash, and with surrounding whitespace, a doubled slash
  // and a newline; each must still reach /v1/responses.
  const std::string bases[] = {server.base_url() + "/v1", server.base_url() + "/v1/",
                               "  " + server.base_url() + "/v1//\n"};
  std::size_t sent = 0;
  for (const auto& base : bases) {
    env.set("OPENAI_BASE_URL", base);
    for (const auto& feature : features()) {
      SCOPED_TRACE(base + " / " + feature.command);
      server.reply("/v1/responses", json_reply(kAnswerCases[0].body(feature.model_text)));
      EXPECT_EQ(run(feature), feature.expected_summary);
      ++sent;
    }
  }
  // 3 bases × 2 features = 6 requests, all at the same path.
  expect_requests_reached_the_endpoint(sent);
}

// The other route: each command has its own path, and both must succeed on empty answers.
TEST_F(AiOpenAiAnswersTest, ProductRouteSendsTheUserAgentToo) {
  env.use_product_service(server);
  server.reply("/ai/search/interpret", json_reply(R"({"keywords":null,"extensions":[]})"));
  server.reply("/ai/organization/suggestions", json_reply(R"({"suggestions":[]})"));
  for (const auto& feature : features()) {
    auto answer = dispatch(app, feature.command, feature.arguments);
    EXPECT_TRUE(answer) << feature.command << ": " << (answer ? "" : answer.error());
  }
  const auto requests = server.requests();
  // One request per command, in the order the commands ran, each carrying the same user agent as
  // the OpenAI route.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/ai/search/interpret");
  EXPECT_EQ(requests[1].path, "/ai/organization/suggestions");
  for (const auto& request : requests) EXPECT_EQ(request.user_agent, "Corvina/0.1.0");
}

}  // namespace
}  // namespace corvina
