/*
 * Tests cover the record layer, starting with writers that emit every field in declared order with
 * null for absent values. An event-payload builder must equal its own parsed text. The schedule
 * reader takes either an object, with members in any order and unknown ones skipped, or a
 * positional nine-element array, and fails with the first problem and its line and column. Row
 * readers take the same two forms, both from text and from an already parsed nlohmann value, whose
 * errors carry no position. Copies made by clone_user_maps must be deep.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "core/records.h"

namespace plumeroute {
namespace {

// Shared row with no credentials, reused as the expected value when rows are read back. Its fields
// run id, source, destination, type, status, credentials, the order the writer emits.
const UserMap alice{"1", "alice@old.example", "alice@new.example", "user", "ready", std::nullopt};

TEST(RecordWriters, WriteEveryFieldInOrderWithNullForAbsentValues) {
  SourceUsersResponse with_users{true, "2 users", std::vector<SourceUser>{{"u1", "a@x", "A \"Q\"", "user"}}};
  // Positional fields are migration id, source, destination, the two credential maps, workloads
  // and advanced options as raw JSON, mapped users, and an absent audit flag.
  ScheduleConfig config{"mig-1",
                        "imap",
                        "m365",
                        {{"host", "imap.example"}},
                        {},
                        nlohmann::json::parse(R"({"task":{"enabled":false},"email":{"enabled":true}})"),
                        nlohmann::json::array({1.0, nullptr}),
                        {alice, {"2", "b", "c", "group", "pending", CredentialMap{{"password", "p\nw"}}}},
                        std::nullopt};

  // Absent optionals and NaN progress are written as null, never dropped. The workloads object was
  // given with task first but is written with email first, in ascending key order.
  const struct {
    std::string written;
    std::string expected;
  } cases[] = {
      {serialize_user_map(alice),
       R"({"id":"1","source":"alice@old.example","destination":"alice@new.example","type":"user","status":"ready","credentials":null})"},
      {oauth_token_response_to_json({false, "Token exchange failed"}),
       R"({"success":false,"message":"Token exchange failed","access_token":null,"refresh_token":null,"user_name":null,"user_email":null,"expires_in":null})"},
      {oauth_token_response_to_json({true, "ok", "at", "rt", "Ann", "ann@x", 3599}),
       R"({"success":true,"message":"ok","access_token":"at","refresh_token":"rt","user_name":"Ann","user_email":"ann@x","expires_in":3599})"},
      {source_users_response_to_json({false, "Failed", std::nullopt}), R"({"success":false,"message":"Failed","users":null})"},
      {source_users_response_to_json({true, "none", std::vector<SourceUser>{}}), R"({"success":true,"message":"none","users":[]})"},
      {source_users_response_to_json(with_users),
       R"({"success":true,"message":"2 users","users":[{"id":"u1","email":"a@x","name":"A \"Q\"","type":"user"}]})"},
      {validation_response_to_json({true, "Connected", "tok"}), R"({"success":true,"message":"Connected","session_token":"tok"})"},
      {validation_response_to_json({false, "bad", std::nullopt}), R"({"success":false,"message":"bad","session_token":null})"},
      {oauth_start_response_to_json({true, "https://login/x?a=1&b=2", "Open"}),
       R"({"success":true,"auth_url":"https://login/x?a=1&b=2","message":"Open"})"},
      {serialize_migration_progress({100.0, "completed", "All", std::nan("")}),
       R"({"progress":100.0,"status":"completed","user":"All","user_progress":null})"},
      {serialize_migration_progress({33.333333333333336, "running", "a\\b", 12.5}),
       R"({"progress":33.333333333333336,"status":"running","user":"a\\b","user_progress":12.5})"},
      {serialize_jwt_claims({"svc@p.iam", "https://scope/a https://scope/b", "https://oauth2/token", 1700003600, 1700000000}),
       R"({"iss":"svc@p.iam","scope":"https://scope/a https://scope/b","aud":"https://oauth2/token","exp":1700003600,"iat":1700000000})"},
      {serialize_schedule_config(config),
       R"({"migration_id":"mig-1","source":"imap","destination":"m365","source_creds":{"host":"imap.example"},"dest_creds":{},)"
       R"("workloads":{"email":{"enabled":true},"task":{"enabled":false}},"advanced_options":[1.0,null],"mapped_users":[)"
       R"({"id":"1","source":"alice@old.example","destination":"alice@new.example","type":"user","status":"ready","credentials":null},)"
       R"({"id":"2","source":"b","destination":"c","type":"group","status":"pending","credentials":{"password":"p\nw"}}],"audit_mode":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);

  // The event payload carries the same members and values as the written text.
  EXPECT_EQ(migration_progress_to_value({50.0, "running", "a", std::nan("")}),
            nlohmann::json::parse(R"({"progress":50.0,"status":"running","user":"a","user_progress":null})"));
  // Infinite values are written as null in the text, so the value builder must also give null for
  // them or the comparison with the parsed text fails.
  for (const MigrationProgress& progress : {MigrationProgress{33.333333333333336, "running", "a\\b\"\n", 0.0},
                                            MigrationProgress{-0.0, "", "", 1e300},
                                            MigrationProgress{HUGE_VAL, "x", "y", -HUGE_VAL}}) {
    EXPECT_EQ(migration_progress_to_value(progress), nlohmann::json::parse(serialize_migration_progress(progress)));
  }
}

// A complete, valid schedule file, with extra members that must be skipped.
const std::string valid_schedule = R"({
  "migration_id": "mig-1", "source": "imap", "destination": "m365",
  "source_creds": {"host": "imap.example", "port": "993", "port": "143"},
  "dest_creds": {},
  "unknown": {"deep": [1, {"x": null}], "n": -1.5e3},
  "workloads": {"email": {"enabled": true, "from": "2024-01-01"}, "contact": {"enabled": false}},
  "advanced_options": null,
  "mapped_users": [
    {"id": "1", "source": "alice@old.example", "destination": "alice@new.example", "type": "user",
     "status": "ready", "selected": true},
    ["2", "b", "c", "user", "pending", {"password": "pw"}]
  ]
})";

// The repeated port keeps its last value, nested unknown members are skipped, and the extra
// selected member of the object row is ignored. That row omits credentials and still equals alice,
// so a missing credentials member reads as absent.
TEST(ScheduleConfigReader, ReadsObjectFormWithArrayRowsAndSkipsUnknownMembers) {
  auto config = deserialize_schedule_config(valid_schedule);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->migration_id, "mig-1");
  EXPECT_EQ(config->source_creds, (CredentialMap{{"host", "imap.example"}, {"port", "143"}}));
  EXPECT_TRUE(config->dest_creds.empty());
  // Workloads are kept as raw JSON, so members the reader does not know, such as from, survive.
  EXPECT_EQ(config->workloads["email"]["from"], "2024-01-01");
  EXPECT_TRUE(config->advanced_options.is_null());
  ASSERT_EQ(config->mapped_users.size(), 2u);
  EXPECT_EQ(config->mapped_users[0], alice);
  EXPECT_EQ(config->mapped_users[1].credentials, (CredentialMap{{"password", "pw"}}));
  EXPECT_FALSE(config->audit_mode.has_value());

  // Written again, the absent flag is null, and that text reads back to the same record.
  const auto written = serialize_schedule_config(*config);
  EXPECT_NE(written.find(R"("audit_mode":null})"), std::string::npos);
  EXPECT_EQ(deserialize_schedule_config(written), config);
}

TEST(ScheduleConfigReader, ReadsArrayFormAndEmptyLists) {
  // The array form takes the nine values in declared order. Here workloads is an array, and below
  // they are 1 and advanced_options is "x", so those slots accept any JSON value.
  auto config = deserialize_schedule_config(R"(["m","s","d",{},{"k":"v"},[],{},[],true])");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->dest_creds, (CredentialMap{{"k", "v"}}));
  EXPECT_EQ(config->workloads, nlohmann::json::array());
  EXPECT_TRUE(config->mapped_users.empty());
  EXPECT_EQ(config->audit_mode, true);

  // audit_mode comes first here and is null, yet reads as absent, so member order does not matter
  // and null behaves like omission.
  auto with_null = deserialize_schedule_config(R"({"audit_mode":null,"migration_id":"m","source":"s",)"
                                               R"("destination":"d","source_creds":{},"dest_creds":{},)"
                                               R"("workloads":1,"advanced_options":"x","mapped_users":[]})");
  ASSERT_TRUE(with_null.has_value()) << with_null.error();
  EXPECT_FALSE(with_null->audit_mode.has_value());
}

// Each position is where the reader stands when it finds the problem. A type error sits at the
// last character of the bad value, a missing field at the closing brace, a duplicate at the end of
// the repeated key, and a wrong length at the closing bracket. Missing fields come in declared
// order, and Source does not match source.
TEST(ScheduleConfigReader, FailsWithTheFirstProblemAndItsPosition) {
  // The nine elements end at column 32, so the comma is at 33 and the next character at 34 is
  // where both trailing errors are reported.
  const std::string nine = R"(["m","s","d",{},{},{},{},[],null)";  // without the closing bracket
  // After the 13 characters of {"workloads":, the 128th bracket lands at column 141, which with
  // the record's own object is level 129.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("x")", R"(invalid type: string "x", expected struct ScheduleConfig at line 1 column 3)"},
      {"  true", "invalid type: boolean `true`, expected struct ScheduleConfig at line 1 column 6"},
      {R"({"migration_id":"m"})", "missing field `source` at line 1 column 20"},
      {R"({"Source":"a"})", "missing field `migration_id` at line 1 column 14"},
      {R"({"source":"a","source":"b"})", "duplicate field `source` at line 1 column 22"},
      {R"({"migration_id":7})", "invalid type: integer `7`, expected a string at line 1 column 17"},
      {"{\n  \"source_creds\": {\"port\": 993}\n}", "invalid type: integer `993`, expected a string at line 2 column 30"},
      {R"({"source_creds":null})", "invalid type: null, expected a map at line 1 column 20"},
      {R"({"mapped_users":{}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"mapped_users":[5]})", "invalid type: integer `5`, expected struct UserMap at line 1 column 18"},
      {R"({"audit_mode":"yes"})", R"(invalid type: string "yes", expected a boolean at line 1 column 19)"},
      {R"({"audit_mode":1.5})", "invalid type: floating point `1.5`, expected a boolean at line 1 column 17"},
      {R"({"migration_id":"m",})", "trailing comma at line 1 column 21"},
      {R"(["m","s"])", "invalid length 2, expected struct ScheduleConfig with 9 elements at line 1 column 9"},
      {R"(["m","s","d",{},{},{},{},[]])", "invalid length 8, expected struct ScheduleConfig with 9 elements at line 1 column 28"},
      {nine + ",1]", "trailing characters at line 1 column 34"},
      {nine + ",]", "trailing comma at line 1 column 34"},
      {nine + "]\n{}", "trailing characters at line 2 column 1"},
      {R"({"workloads":)" + deep + "}", "recursion limit exceeded at line 1 column 141"},
      {R"({"migration_id" "m"})", "expected `:` at line 1 column 17"},
      // Rows of mapped_users.
      {R"({"mapped_users":[{"id":"1","source":"a","destination":"b","type":"user"}]})",
       "missing field `status` at line 1 column 72"},
      {R"({"mapped_users":[{"source":"a","destination":"b","type":"user"}]})", "missing field `id` at line 1 column 63"},
      {R"({"mapped_users":[["1","a","b","user","ready"]]})",
       "invalid length 5, expected struct UserMap with 6 elements at line 1 column 45"},
      {R"({"mapped_users":[["1","a","b","user","ready",null,"x"]]})", "trailing characters at line 1 column 51"},
      {R"({"mapped_users":[{"id":"1","id":"2"}]})", "duplicate field `id` at line 1 column 31"},
      {R"({"mapped_users":[{"credentials":{"port":993}}]})",
       "invalid type: integer `993`, expected a string at line 1 column 43"},
      {R"({"mapped_users":[{"credentials":[]}]})", "invalid type: sequence, expected a map at line 1 column 33"},
  };
  // Every case must fail, with exactly the listed message.
  for (const auto& c : cases) {
    auto config = deserialize_schedule_config(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
}

TEST(ScheduleConfigReader, AcceptsNestingUpTo128Levels) {
  // The record's own object is the first level.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // 127 arrays in the workloads slot plus the outer array make exactly 128 levels, the most that
  // is accepted.
  auto config = deserialize_schedule_config(R"(["m","s","d",{},{},)" + deep + R"(,{},[],null])");
  EXPECT_TRUE(config.has_value()) << config.error();
}

TEST(UserMapReader, ReadsRowsFromText) {
  // The members come in reverse order with an explicit null for credentials, and the row must
  // still equal alice.
  auto row = deserialize_user_map(R"({"credentials":null,"status":"ready","type":"user","destination":"alice@new.example",)"
                                  R"("source":"alice@old.example","id":"1"})");
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(*row, alice);

  // A repeated credential key inside a list row also keeps its last value.
  auto rows = deserialize_user_map_list(R"([["1","a","b","user","ready",{"port":"1","port":"2"}]])");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->at(0).credentials, (CredentialMap{{"port", "2"}}));

  EXPECT_EQ(deserialize_user_map_list("[]"), std::vector<UserMap>{});
  // The row ends at column 33 and a space follows, so the error points at the x in column 35.
  EXPECT_EQ(deserialize_user_map(R"(["1","a","b","user","ready",null] x)").error(),
            "trailing characters at line 1 column 35");
}

TEST(MappedUsersArgument, ReadsParsedRowsWithoutPositions) {
  // The id pair is collapsed while nlohmann parses the text, before the argument reader sees it.
  // The reader then ignores selected and reads the array row by position.
  auto rows = deserialize_mapped_users_argument(nlohmann::json::parse(R"([
      {"id":"0","id":"1","source":"alice@old.example","destination":"alice@new.example","type":"user",
       "status":"ready","selected":true,"credentials":null},
      ["2","b","c","user","pending",{"host":"h"}]])"));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0), alice);  // the repeated key kept its last value
  EXPECT_EQ(rows->at(1).credentials, (CredentialMap{{"host", "h"}}));

  // nlohmann objects iterate their keys sorted, which is why destination's -2 is reported before
  // type's 1. A seven-element row with a bad second element reports the type error, while an
  // eight-element row reports its length.
  const struct {
    const char* argument;
    const char* error;
  } cases[] = {
      {R"({"id":"1"})", "invalid type: map, expected a sequence"},
      {R"("rows")", R"(invalid type: string "rows", expected a sequence)"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct UserMap"},
      {R"([null])", "invalid type: null, expected struct UserMap"},
      {R"([{"id":"1"}])", "missing field `source`"},
      // Type errors come in ascending key order, before missing fields.
      {R"([{"type":1,"destination":-2}])", "invalid type: integer `-2`, expected a string"},
      {R"([{"status":true,"credentials":{"port":993}}])", "invalid type: integer `993`, expected a string"},
      {R"([{"credentials":7.5}])", "invalid type: floating point `7.5`, expected a map"},
      {R"([["1","a","b","user","ready"]])", "invalid length 5, expected struct UserMap with 6 elements"},
      {R"([["1","a","b","user","ready",null,"x","y"]])", "invalid length 8, expected fewer elements in array"},
      {R"([["1",2,"b","user","ready",null,"x"]])", "invalid type: integer `2`, expected a string"},
      // The first failing row ends the read.
      {R"([["1","a","b","user","ready",null],["2"],7])", "invalid length 1, expected struct UserMap with 6 elements"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_mapped_users_argument(nlohmann::json::parse(c.argument));
    ASSERT_FALSE(result.has_value()) << c.argument;
    EXPECT_EQ(result.error(), c.error) << c.argument;
  }
}

// Changing the original's password after cloning must leave the copy's value as it was, so
// credential maps are copied, not shared.
TEST(CloneUserMaps, CopiesAreIndependent) {
  std::vector<UserMap> rows{{"1", "a", "b", "user", "ready", CredentialMap{{"password", "x"}}}};
  auto copy = clone_user_maps(rows);
  rows[0].credentials->at("password") = "changed";
  EXPECT_EQ(copy[0].credentials->at("password"), "x");
  EXPECT_EQ(copy[0].source, "a");
}

}  // namespace
}  // namespace plumeroute
