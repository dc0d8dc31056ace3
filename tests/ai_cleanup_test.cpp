/*
 * Tests the AI cleanup suggestions: how the requested limit is clamped, how a model's answer is
 * read strictly and mapped onto the files that were described, and the `ai_cleanup_suggestions`
 * command end to end against a local test server. `ScopedAiEnvironment` chooses the route, either
 * the product service or the OpenAI Responses endpoint, and the server records every request so a
 * test can check what left the program. The fixture opens an application in a temporary folder,
 * writes synthetic rows straight into `files`, and dispatches the command with JSON arguments.
 * Several tests check what is never sent, and that the state lock is not held while the request
 * runs.
 */
#include "ai/ai_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "app/commands.h"
#include "store/document_texts.h"
#include "tests/test_support.h"
#include "tests/ai_test_server.h"

namespace corvina {
namespace {

using testing::AiTestServer;
using testing::json_reply;
using testing::responses_answer;
using testing::ScopedAiEnvironment;

// Passed to `use_openai`; the OpenAI test expects it back as the request's Bearer authorization.
constexpr const char* kKey = "sk-cleanup-0123456789";

// One suggestion of a model answer; `indices` is the JSON text of `file_indices`.
nlohmann::json model_suggestion(const std::string& kind, const std::string& action,
                                const std::string& indices) {
  // Fills all eight fields the strict schema requires, with `suggested_name` and `warning` null;
  // `indices` is parsed, so "[2, 2, 500]" becomes a JSON array of three numbers.
  return {{"kind", kind},
          {"action", action},
          {"title", "Title " + kind},
          {"reason", "Because " + kind},
          {"suggested_name", nullptr},
          {"suggested_folder", "/projects/site/Bridge"},
          {"warning", nullptr},
          {"file_indices", nlohmann::json::parse(indices)}};
}

// The `{"suggestions": [...]}` shape that `ai_suggestion_set_from_json` reads and that both
// routes' canned replies carry.
std::string model_answer(const std::vector<nlohmann::json>& suggestions) {
  return nlohmann::json{{"suggestions", suggestions}}.dump();
}

// Members are built in declaration order, so `dir` exists before `open_test_app(dir)` runs, and
// `env` and `server` are ready before any test body runs.
class AiCleanupTest : public ::testing::Test {
 protected:
  ScopedAiEnvironment env;
  AiTestServer server;
  testing::TempDir dir;
  Application app = testing::open_test_app(dir);

  // Files "file<i>.pdf" in /projects/site; a higher i was changed more recently, so the
  // newest file is candidate 0. File 0 has no modification time.
  void index_files(int count) {
    // The lock is held for the whole batch, so all rows go in as one transaction. With 200 files
    // the newest is file199 (modified 10199, size 299), which the product test expects as
    // candidate 0.
    auto guard = app.state->lock();
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_TRUE(guard->db().begin());
    auto insert = guard->db().prepare(
        "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
        "indexed_at, source_root, search_tokens) VALUES (?1, ?2, 'pdf', ?3, NULL, ?4, 5000, "
        "'/projects', '')");
    ASSERT_TRUE(insert) << insert.error();
    for (int i = 0; i < count; ++i) {
      const std::string name = "file" + std::to_string(i) + ".pdf";
      const std::string path = "/projects/site/" + name;
      insert->bind(1, std::string_view(path))
          .bind(2, std::string_view(name))
          .bind(3, std::int64_t{100 + i});
      // File 0 gets a NULL modification time; in the OpenAI test it is described after file1 and
      // sent as "modified_at": null.
      if (i == 0) {
        insert->bind_null(4);
      } else {
        insert->bind(4, std::int64_t{10000 + i});
      }
      auto ran = insert->run();
      ASSERT_TRUE(ran) << ran.error();
      // Clears the run so the same statement can be bound and run again for the next file.
      insert->reset();
    }
    ASSERT_TRUE(guard->db().commit());
  }

  // Argument errors and route errors from `dispatch` come back unchanged as the failure; only a
  // successful answer is parsed as JSON.
  Result<Json> call_command(const std::string& args) {
    auto answer = dispatch(app, "ai_cleanup_suggestions", args);
    if (!answer) return fail(answer.error());
    return Json::parse(*answer);
  }
};

TEST(AiCleanupLimit, EffectiveLimit) {
  // A missing limit gives 8, anything below 1 (INT64_MIN included) gives 1, and anything above 12
  // (INT64_MAX included) gives 12. The -999 in the failure message only marks the case with no
  // value.
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {std::nullopt, 8}, {0, 1}, {-5, 1}, {1, 1}, {7, 7}, {12, 12}, {50, 12},
      {INT64_MIN, 1},    {INT64_MAX, 12}};
  for (const auto& [given, effective] : cases) {
    EXPECT_EQ(effective_ai_suggestion_limit(given), effective) << given.value_or(-999);
  }
}

TEST(AiCleanupMapping, NumberingDroppingAndNormalising) {
  std::vector<FileRecord> described(100);
  for (int i = 0; i < 100; ++i) {
    described[i].id = i + 1;
    described[i].path = "/p/f" + std::to_string(i);
  }
  // 100 records exist but only the first 80 count as described, so index 90 names no file.
  described.resize(80);  // only described files can be named

  auto read = [](const std::vector<nlohmann::json>& suggestions) {
    auto set = ai_suggestion_set_from_json(Json::parse(model_answer(suggestions)));
    EXPECT_TRUE(set) << (set ? "" : set.error());
    return set.value_or(AiSuggestionSet{});
  };
  // Traced: "Gone" names only 500 and is dropped. "Twice" keeps file 2 twice and drops 500, and
  // its "Archive" becomes "stash". "Beyond" names only 90 and is dropped. " Rename " becomes
  // "rename". Ids follow each suggestion's place in the model's list, hence ai-1 and ai-3, with
  // gaps where suggestions were dropped.
  auto mapped = map_ai_suggestions(
      read({model_suggestion("Gone", "move", "[500]"), model_suggestion("Twice", "Archive", "[2, 2, 500]"),
            model_suggestion("Beyond", "rename", "[90]"),
            model_suggestion("Project files", " Rename ", "[79, 0]")}),
      described, 8);
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0].id, "ai-1");
  EXPECT_EQ(mapped[0].kind, "AI: Twice");
  EXPECT_EQ(mapped[0].action, "stash");
  ASSERT_EQ(mapped[0].files.size(), 2u);
  EXPECT_EQ(mapped[0].files[0].path, "/p/f2");
  EXPECT_EQ(mapped[0].files[1].path, "/p/f2");
  EXPECT_EQ(mapped[0].title, "Title Twice");
  EXPECT_EQ(mapped[0].reason, "Because Twice");
  EXPECT_EQ(mapped[0].suggested_folder, "/projects/site/Bridge");
  EXPECT_FALSE(mapped[0].suggested_name);
  EXPECT_EQ(mapped[1].id, "ai-3");
  EXPECT_EQ(mapped[1].kind, "AI: Project files");
  EXPECT_EQ(mapped[1].action, "rename");
  ASSERT_EQ(mapped[1].files.size(), 2u);
  EXPECT_EQ(mapped[1].files[0].path, "/p/f79");

  std::vector<nlohmann::json> five;
  for (int i = 0; i < 5; ++i) five.push_back(model_suggestion("K" + std::to_string(i), "move", "[1]"));
  // A limit of 3 keeps the first three suggestions, so the last kept id is ai-2.
  auto first_three = map_ai_suggestions(read(five), described, 3);
  ASSERT_EQ(first_three.size(), 3u);
  EXPECT_EQ(first_three[2].id, "ai-2");

  // Empty texts stay empty; nothing is trimmed.
  auto kept = model_suggestion(" spaced ", "delete", "[0]");
  kept["title"] = "";
  kept["suggested_name"] = "  new name.pdf ";
  auto exact = map_ai_suggestions(read({kept}), described, 8);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].kind, "AI:  spaced ");
  EXPECT_EQ(exact[0].action, "stash");
  EXPECT_EQ(exact[0].title, "");
  EXPECT_EQ(exact[0].suggested_name, "  new name.pdf ");
}

TEST(AiCleanupReading, MalformedAnswersAreRefused) {
  // Each refused answer must mention its detail somewhere in the error. A negative index is
  // refused because `file_indices` are read as unsigned numbers.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `suggestions`"},
      {R"({"suggestions": {}})", "expected a sequence"},
      {R"({"suggestions": [{"kind": "k", "action": "move", "title": "t", "reason": "r"}]})",
       "missing field `file_indices`"},
      {R"({"suggestions": [{"kind": "k", "action": "move", "title": "t", "reason": "r", "file_indices": [-1]}]})",
       "-1"},
      {R"({"suggestions": [{"kind": "k", "action": 3, "title": "t", "reason": "r", "file_indices": [1]}]})",
       "expected a string"},
      {R"({"suggestions": [{"action": "move", "title": "t", "reason": "r", "file_indices": [1]}]})",
       "missing field `kind`"},
  };
  for (const auto& [answer, detail] : cases) {
    SCOPED_TRACE(answer);
    auto set = ai_suggestion_set_from_json(Json::parse(answer));
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find(detail), std::string::npos) << set.error();
  }
  // Unknown fields, at the top level and inside a suggestion, are ignored rather than refused.
  auto extra = ai_suggestion_set_from_json(Json::parse(
      R"({"note": 1, "suggestions": [{"kind": "k", "action": "move", "title": "t", "reason": "r", "file_indices": [1], "score": 9}]})"));
  ASSERT_TRUE(extra) << extra.error();
  ASSERT_EQ(extra->suggestions.size(), 1u);
  EXPECT_EQ(extra->suggestions[0].file_indices, std::vector<std::uint64_t>{1});
}

// With nothing indexed the command answers an empty list before any request is made.
TEST_F(AiCleanupTest, EmptyIndexAnswersNothingWithoutARequest) {
  env.use_product_service(server);
  auto answer = call_command("{}");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json::array());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AiCleanupTest, ProductRouteDescribesTheNewestEightyFiles) {
  index_files(200);
  env.use_product_service(server);
  server.reply("/ai/organization/suggestions",
               json_reply(model_answer({model_suggestion("Old", "delete", "[79, 80]")})));
  // The limit of 50 is sent as 12. The 80 newest files are described; candidate 79 is file120 (199
  // - 79), and candidate 80 falls outside them, leaving one file.
  auto answer = call_command(R"({"limit": 50})");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  const Json& made = (*answer)[0];
  EXPECT_EQ(made["id"], "ai-0");
  EXPECT_EQ(made["kind"], "AI: Old");
  EXPECT_EQ(made["action"], "stash");
  ASSERT_EQ(made["files"].size(), 1u);
  EXPECT_EQ(made["files"][0]["name"], "file120.pdf") << "candidate 79 is the 80th newest";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/ai/organization/suggestions");
  // The product route sends no authorization header.
  EXPECT_FALSE(requests[0].authorization);
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["limit"], 12);
  ASSERT_EQ(body["files"].size(), 80u);
  EXPECT_EQ(body["files"][0].dump(),
            R"({"index":0,"name":"file199.pdf","extension":"pdf","size_bytes":299,)"
            R"("modified_at":10199,"folder":"/projects/site"})");
  EXPECT_EQ(body["files"][79]["index"], 79);
  // Checked on the raw text: the body writes `files` before `limit`.
  EXPECT_TRUE(requests[0].body.starts_with(R"({"files":[)"));
  EXPECT_TRUE(requests[0].body.ends_with(R"(],"limit":12})"));
}

TEST_F(AiCleanupTest, GivenPathsAreDescribedInTheirOrderWithoutRepeatsOrUnindexedFiles) {
  index_files(200);
  env.use_product_service(server);
  server.reply("/ai/organization/suggestions",
               json_reply(model_answer({model_suggestion("Found", "move", "[1]")})));
  // Order given: file7, a path not in the index, file3, file7 again, then file100 to file189. The
  // first 80 distinct paths are file7, the unindexed one, file3 and file100 to file176; dropping
  // the unindexed one leaves 79, so model index 1 is file3.
  Json paths = Json::array({"/projects/site/file7.pdf", "/projects/site/not-indexed.pdf",
                            "/projects/site/file3.pdf", "/projects/site/file7.pdf"});
  for (int i = 100; i < 190; ++i) paths.push_back("/projects/site/file" + std::to_string(i) + ".pdf");
  auto answer = call_command(Json{{"limit", 8}, {"paths", paths}}.dump());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["files"][0]["name"], "file3.pdf");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json body = Json::parse(requests[0].body);
  // Eighty distinct paths are taken; the one not in the index is left out of those.
  ASSERT_EQ(body["files"].size(), 79u);
  EXPECT_EQ(body["files"][0]["name"], "file7.pdf");
  EXPECT_EQ(body["files"][1]["name"], "file3.pdf");
  EXPECT_EQ(body["files"][2]["name"], "file100.pdf");
  EXPECT_EQ(body["files"][78]["name"], "file176.pdf");

  // Paths that are not a list of texts are an argument error; nothing is asked.
  for (const char* bad : {R"({"paths": "file7.pdf"})", R"({"paths": [7]})"}) {
    auto refused = call_command(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("invalid args `paths` for command `ai_cleanup_suggestions`"))
        << refused.error();
  }
  EXPECT_EQ(server.requests().size(), 1u);
  // An empty list describes nothing and asks nothing.
  auto none = call_command(R"({"paths": []})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AiCleanupTest, WhatADocumentSaysIsNeverSent) {
  index_files(2);
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard) << guard.error();
    DocumentReadOutcome outcome;
    outcome.read = true;
    outcome.title = "Confidential settlement";
    outcome.text = "The zanzibarite settlement figure is confidential.";
    // Stores a title and text for file1, so the test can show that neither reaches the request
    // body even though the file's name does.
    auto saved = save_document_text(guard->db(), PendingDocument{2, "/projects/site/file1.pdf", 101, 10001},
                                    outcome);
    ASSERT_TRUE(saved && *saved);
  }
  env.use_product_service(server);
  server.reply("/ai/organization/suggestions", json_reply(model_answer({})));
  ASSERT_TRUE(call_command(R"({"paths": ["/projects/site/file1.pdf"]})"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("file1.pdf"), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[0].body.find("zanzibarite"), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[0].body.find("Confidential"), std::string::npos) << requests[0].body;
}

TEST_F(AiCleanupTest, OpenAiRouteSendsPromptsSchemaAndFileList) {
  index_files(2);
  env.use_openai(server, kKey);
  server.reply("/v1/responses",
               json_reply(responses_answer(
                   model_answer({model_suggestion("Pair", "move", "[1, 0]")}))));
  // A limit of 0 is clamped to 1, which shows up as "at most 1" in the prompt and as the schema's
  // outer maxItems. The answer [1, 0] maps to file0 then file1, since file1, with the later
  // modification time, is index 0.
  auto answer = call_command(R"({"limit": 0})");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["files"][0]["name"], "file0.pdf");
  EXPECT_EQ((*answer)[0]["files"][1]["name"], "file1.pdf");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kKey);
  const auto envelope = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(envelope["model"], "gpt-5.6-luna");
  EXPECT_EQ(envelope["input"][0]["content"],
            "You help non-technical civil engineering users reorganize local files. Return clear "
            "user-approved suggestions with an action of move, rename, or stash. Use stash "
            "instead of delete. Suggest target folders that are practical and based on existing "
            "folder paths when possible. Use only the provided file indices.");
  // The file list in the prompt is printed with keys in alphabetical order and an indent of two
  // spaces, unlike the compact body the product route sends.
  EXPECT_EQ(envelope["input"][1]["content"],
            "Review these indexed local files and suggest at most 1 organization actions. Prefer "
            "suggestions like move related files into an existing project folder, rename unclear "
            "single files, or stash probable temporary/old duplicates. For stash actions, explain "
            "that Corvina will move files to a recoverable Corvina stash folder, not permanently "
            "delete them. Return only JSON matching the schema.\n\nFiles:\n"
            "[\n"
            "  {\n"
            "    \"extension\": \"pdf\",\n"
            "    \"folder\": \"/projects/site\",\n"
            "    \"index\": 0,\n"
            "    \"modified_at\": 10001,\n"
            "    \"name\": \"file1.pdf\",\n"
            "    \"size_bytes\": 101\n"
            "  },\n"
            "  {\n"
            "    \"extension\": \"pdf\",\n"
            "    \"folder\": \"/projects/site\",\n"
            "    \"index\": 1,\n"
            "    \"modified_at\": null,\n"
            "    \"name\": \"file0.pdf\",\n"
            "    \"size_bytes\": 100\n"
            "  }\n"
            "]");
  const auto& format = envelope["text"]["format"];
  EXPECT_EQ(format["name"], "cleanup_suggestions");
  EXPECT_EQ(format["strict"], true);
  // `file_indices` takes 1 to 8 indices, every field is required, and "delete" is not among the
  // allowed actions.
  EXPECT_EQ(
      format["schema"].dump(),
      R"({"additionalProperties":false,"properties":{"suggestions":{"items":{"additionalProperties":false,)"
      R"("properties":{"action":{"enum":["move","rename","stash"],"type":"string"},)"
      R"("file_indices":{"items":{"minimum":0,"type":"integer"},"maxItems":8,"minItems":1,"type":"array"},)"
      R"("kind":{"type":"string"},"reason":{"type":"string"},"suggested_folder":{"type":["string","null"]},)"
      R"("suggested_name":{"type":["string","null"]},"title":{"type":"string"},"warning":{"type":["string","null"]}},)"
      R"("required":["kind","action","title","reason","suggested_name","suggested_folder","warning","file_indices"],)"
      R"("type":"object"},"maxItems":1,"type":"array"}},"required":["suggestions"],"type":"object"})");
  // The written text keeps that order too.
  EXPECT_NE(requests[0].body.find(R"("schema":{"additionalProperties":false,"properties":{"suggestions")"),
            std::string::npos);
}

TEST_F(AiCleanupTest, OpenAiAnswersThatAreNotSuggestionSets) {
  index_files(3);
  env.use_openai(server, kKey);
  // A plain-text answer is not JSON and fails with the parse prefix; an answer missing `action`
  // fails with that field's name.
  server.reply("/v1/responses", json_reply(responses_answer("I would move everything.")));
  auto prose = call_command("{}");
  ASSERT_FALSE(prose);
  EXPECT_TRUE(prose.error().starts_with("Could not parse AI suggestions: ")) << prose.error();

  server.reply("/v1/responses", json_reply(responses_answer(R"({"suggestions": [{"kind": "k"}]})")));
  auto partial = call_command("{}");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "Could not parse AI suggestions: missing field `action`");

  server.reply("/v1/responses", json_reply(responses_answer(R"({"suggestions": []})")));
  // An empty suggestion list with an explicit null limit succeeds with an empty array.
  auto none = call_command(R"({"limit": null})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());
}

TEST_F(AiCleanupTest, RouteFailuresKeepTheirMessages) {
  index_files(3);
  // With only the base URL set to "/" and no route chosen, the command fails with the generic
  // unavailable message.
  env.set("CORVINA_API_BASE_URL", "/");
  auto no_key = call_command("{}");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "AI assistance is not available right now.");

  env.use_product_service(server);
  // The product reply is JSON but `suggestions` is a string, which is reported as an unreadable
  // response rather than a parse failure.
  server.reply("/ai/organization/suggestions", json_reply(R"({"suggestions": "none"})"));
  auto unreadable = call_command("{}");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Could not read Corvina AI response: "))
      << unreadable.error();

  // A refused request keeps its status, the status's reason phrase and the reply body in the
  // message.
  testing::CannedReply busy;
  busy.status = 429;
  busy.body = "busy";
  server.reply("/ai/organization/suggestions", busy);
  auto refused = call_command("{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "AI request failed with 429 Too Many Requests: busy");
}

TEST_F(AiCleanupTest, DatabaseIsFreeWhileTheRequestIsInFlight) {
  index_files(3);
  env.use_product_service(server);
  server.reply("/ai/organization/suggestions", json_reply(R"({"suggestions": []})"));
  std::future<bool> other_command;
  std::future_status seen = std::future_status::deferred;
  // The callback runs while the server handles the command's request and takes the state lock from
  // another thread. If the command still held the lock, `wait_for` would give up after five
  // seconds and `seen` would be a timeout; starting at `deferred` shows a callback that never ran.
  server.on_request([&] {
    other_command = std::async(std::launch::async, [this] { return app.state->lock().has_value(); });
    seen = other_command.wait_for(std::chrono::seconds(5));
  });
  auto answer = call_command("{}");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(seen, std::future_status::ready) << "the lock was held during the request";
  ASSERT_TRUE(other_command.valid());
  EXPECT_TRUE(other_command.get());
}

}  // namespace
}  // namespace corvina
