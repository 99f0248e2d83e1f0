#pragma once
// The nine records that cross module borders or leave the program as JSON, their JSON writers
// and the two readers the program has (UserMap and ScheduleConfig).
//
// JSON forms are contracts: the window reads the command results and the "migration-progress"
// payload, "schedule_config.json" must read back after a restart, and the claims are signed
// into a token that Google checks. Members come in field order, every field is written (an
// absent optional value as null), and the output is compact (see json_writer.h).
//
// Readers return the complete record or exactly one error text (the first problem met); nothing
// partly read is returned. Readers from text append " at line {line} column {column}".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/credential_map.h"

namespace plumeroute {

// One row of the user mapping.
struct UserMap {
  std::string id;           // row identifier given by the window
  std::string source;       // source account; names the user in logs, reports, de-duplication keys
  std::string destination;  // destination account
  std::string type;         // resource kind of the row ("user" unless the directory says otherwise)
  std::string status;       // the row's state in the window ("ready", "pending")
  std::optional<CredentialMap> credentials;  // per-user overrides from the CSV import

  friend bool operator==(const UserMap&, const UserMap&) = default;
};

// The saved start_migration request ("schedule_config.json"). In the file every credential value
// (both side maps and each row's credentials) is an encrypted value; this record holds whatever
// the caller put in.
struct ScheduleConfig {
  std::string migration_id;
  std::string source;       // source platform name
  std::string destination;  // destination platform name
  CredentialMap source_creds;
  CredentialMap dest_creds;
  nlohmann::json workloads;         // as received, any JSON value
  nlohmann::json advanced_options;  // as received, any JSON value
  std::vector<UserMap> mapped_users;
  std::optional<bool> audit_mode;  // the only optional field

  friend bool operator==(const ScheduleConfig&, const ScheduleConfig&) = default;
};

// Payload of "migration-progress".
struct MigrationProgress {
  double progress = 0.0;  // percent of the run's items finished
  std::string status;     // "running", or "completed" at the end of a run
  std::string user;       // the row's source account ("All" in the final event)
  double user_progress = 0.0;  // percent of this user's items finished
};

// One entry of a source's user directory.
struct SourceUser {
  std::string id;
  std::string email;
  std::string name;
  std::string type;

  friend bool operator==(const SourceUser&, const SourceUser&) = default;
};

struct OAuthTokenResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::optional<std::uint64_t> expires_in;  // seconds
};

struct SourceUsersResponse {
  bool success = false;
  std::string message;
  std::optional<std::vector<SourceUser>> users;
};

struct ValidationResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> session_token;
};

// Note the member order: auth_url comes before message.
struct OAuthStartResponse {
  bool success = false;
  std::string auth_url;
  std::string message;
};

// Claims of the Google service-account assertion; times in seconds since the Unix epoch.
struct JwtClaims {
  std::string iss;
  std::string scope;
  std::string aud;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
};

// A deep copy of the rows, field by field (a run takes its own copy of the mapped users).
[[nodiscard]] std::vector<UserMap> clone_user_maps(const std::vector<UserMap>& users);

// Writers: each appends one JSON object to `out`; the overloads without `out` return it.
void serialize_user_map(std::string& out, const UserMap& value);
void serialize_schedule_config(std::string& out, const ScheduleConfig& value);
void serialize_migration_progress(std::string& out, const MigrationProgress& value);
void serialize_source_user(std::string& out, const SourceUser& value);
void serialize_jwt_claims(std::string& out, const JwtClaims& value);
[[nodiscard]] std::string serialize_user_map(const UserMap& value);
[[nodiscard]] std::string serialize_schedule_config(const ScheduleConfig& value);
[[nodiscard]] std::string serialize_migration_progress(const MigrationProgress& value);
[[nodiscard]] std::string serialize_source_user(const SourceUser& value);
[[nodiscard]] std::string serialize_jwt_claims(const JwtClaims& value);

// The command results: the whole JSON text of the response.
[[nodiscard]] std::string oauth_token_response_to_json(const OAuthTokenResponse& value);
[[nodiscard]] std::string source_users_response_to_json(const SourceUsersResponse& value);
[[nodiscard]] std::string validation_response_to_json(const ValidationResponse& value);
[[nodiscard]] std::string oauth_start_response_to_json(const OAuthStartResponse& value);

// The "migration-progress" payload as a held JSON value for the Emitter; the same members and
// values as serialize_migration_progress (a non-finite real is null).
[[nodiscard]] nlohmann::json migration_progress_to_value(const MigrationProgress& value);

// Readers from text ("schedule_config.json"). A record is accepted as an object (members in any
// order, unknown members skipped with their whole value, a repeated field an error, missing
// fields reported in field order) or as an array of all its fields in field order (optional
// ones given as null). Errors end with " at line {line} column {column}".
[[nodiscard]] std::expected<ScheduleConfig, std::string> deserialize_schedule_config(std::string_view text);
// The same rules for one UserMap, or a list of them, as the whole text.
[[nodiscard]] std::expected<UserMap, std::string> deserialize_user_map(std::string_view text);
[[nodiscard]] std::expected<std::vector<UserMap>, std::string> deserialize_user_map_list(std::string_view text);

// Readers from the already parsed "mappedUsers" command argument. The parsed object is a
// key-ordered map, so a repeated key has kept its last value and type errors are met in
// ascending key order; an array longer than six fails with "invalid length {n}, expected fewer
// elements in array". No position suffix.
[[nodiscard]] std::expected<UserMap, std::string> deserialize_user_map_object(const nlohmann::json& value);
[[nodiscard]] std::expected<UserMap, std::string> deserialize_user_map_array(const nlohmann::json& value);
// The whole argument: an array whose elements are objects or arrays; the first failing element
// ends the read ("invalid type: {found}, expected a sequence" for a non-array argument,
// "invalid type: {found}, expected struct UserMap" for another element).
[[nodiscard]] std::expected<std::vector<UserMap>, std::string> deserialize_mapped_users_argument(
    const nlohmann::json& value);

}  // namespace plumeroute
