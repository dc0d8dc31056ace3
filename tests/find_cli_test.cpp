#include <gtest/gtest.h>

#include "core/json.h"
#include "shell/find_command.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::run_corvina;
using testing::TempDir;
using testing::write_file;

TEST(FindRequest, WordsAreTheDescriptionAndOptionsMapToFields) {
  FindOptions options;
  options.words = {"drainage", "report"};
  options.types = {"pdf", ".DWG"};
  options.when = "last week";
  options.folder = "/work/jobs";
  auto request = build_find_request(options);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(dump_json(to_json(*request)),
            R"({"keywords":null,"description":"drainage report","extensions":["pdf",".DWG"],)"
            R"("extension":null,"folder_path":"/work/jobs","rough_time":"last week",)"
            R"("date_from":null,"date_to":null,"limit":120})");

  options = FindOptions{};
  options.from = "2024-05-01";
  options.to = "2024-05-01";
  options.limit = 7;
  request = build_find_request(options);
  ASSERT_TRUE(request) << request.error();
  EXPECT_FALSE(request->description);
  ASSERT_TRUE(request->date_from && request->date_to);
  EXPECT_EQ(*request->date_to - *request->date_from, 86399);
  EXPECT_EQ(request->limit, 7);

  options.from = "May 1";
  EXPECT_FALSE(build_find_request(options));
}

TEST(FindCommand, NewUserFindsAReportInAFolder) {
  TempDir dir;
  write_file(dir / "Projects/Job 42/Drainage Report.pdf");
  write_file(dir / "Projects/Job 42/site photo.jpg");
  write_file(dir / "Projects/.git/drainage report.pdf");
  const std::string data = (dir / "data").string();

  const auto run = run_corvina({"find", "drainage", "report", "--in",
                                (dir / "Projects").string(), "--data-dir", data});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Drainage Report.pdf"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(".git"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 match "), std::string::npos) << run.out;

  const auto json = run_corvina({"find", "photo", "--json", "--data-dir", data});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json results = Json::parse(json.out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["name"], "site photo.jpg");

  const auto help = run_corvina({"find", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--in"), std::string::npos);
}

TEST(FindCommand, ExplainsMissingFoldersAndBadDates) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  const auto empty = run_corvina({"find", "plan", "--data-dir", data});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("--in DIR"), std::string::npos) << empty.err;

  const auto bad = run_corvina({"find", "--from", "2024-13-01", "--data-dir", data});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--from"), std::string::npos) << bad.err;

  const auto missing = run_corvina({"find", "--in", (dir / "nowhere").string(), "--data-dir", data});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Could not read folder: "), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace corvina
