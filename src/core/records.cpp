/*
 * Converts the program's records to and from JSON. Writers append compact objects through
 * JsonObjectWriter, in two forms: overloads that append to a caller's buffer, and to_text wrappers
 * that return the text. Text readers drive a pull-style JsonReader through read_record.
 * read_record uses one FieldReader table per record for both the object and the array form.
 * read_whole_text then requires only white space after the value. A second set of readers takes an
 * already parsed nlohmann::json argument and fills a UserMap by field index, in the order of
 * user_map_fields.
 */
#include "core/records.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace plumeroute {

// Each copy is built by aggregate initialization in member order. A UserMap member not listed here
// would be left default in the copy.
std::vector<UserMap> clone_user_maps(const std::vector<UserMap>& users) {
  std::vector<UserMap> copy;
  copy.reserve(users.size());
  for (const auto& user : users) {
    copy.push_back(UserMap{user.id, user.source, user.destination, user.type, user.status, user.credentials});
  }
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

// An absent value is written as null, a present one as a JSON string.
void write_optional_string(std::string& out, const std::optional<std::string>& value) {
  write_json_optional(out, value, [](std::string& o, const std::string& v) { write_json_string(o, v); });
}

// Runs an append-style serializer on an empty string and returns the result.
template <typename Serialize>
std::string to_text(Serialize serialize) {
  std::string out;
  serialize(out);
  return out;
}

}  // namespace

void serialize_user_map(std::string& out, const UserMap& value) {
  // Keys follow member order, the same order the reader tables use for the array form.
  JsonObjectWriter object(out);
  write_json_string(object.key("id"), value.id);
  write_json_string(object.key("source"), value.source);
  write_json_string(object.key("destination"), value.destination);
  write_json_string(object.key("type"), value.type);
  write_json_string(object.key("status"), value.status);
  write_json_optional(object.key("credentials"), value.credentials, write_json_credential_map);
  object.finish();
}

void serialize_schedule_config(std::string& out, const ScheduleConfig& value) {
  JsonObjectWriter object(out);
  write_json_string(object.key("migration_id"), value.migration_id);
  write_json_string(object.key("source"), value.source);
  write_json_string(object.key("destination"), value.destination);
  write_json_credential_map(object.key("source_creds"), value.source_creds);
  write_json_credential_map(object.key("dest_creds"), value.dest_creds);
  write_json_value(object.key("workloads"), value.workloads);
  write_json_value(object.key("advanced_options"), value.advanced_options);
  // key() returns the buffer at the value position, so the array is written by hand with a comma
  // before each element but the first. An empty list gives [].
  auto& users = object.key("mapped_users");
  users.push_back('[');
  for (std::size_t i = 0; i < value.mapped_users.size(); ++i) {
    if (i > 0) users.push_back(',');
    serialize_user_map(users, value.mapped_users[i]);
  }
  users.push_back(']');
  write_json_optional(object.key("audit_mode"), value.audit_mode, write_json_bool);
  object.finish();
}

void serialize_migration_progress(std::string& out, const MigrationProgress& value) {
  JsonObjectWriter object(out);
  write_json_real(object.key("progress"), value.progress);
  write_json_string(object.key("status"), value.status);
  write_json_string(object.key("user"), value.user);
  write_json_real(object.key("user_progress"), value.user_progress);
  object.finish();
}

void serialize_source_user(std::string& out, const SourceUser& value) {
  JsonObjectWriter object(out);
  write_json_string(object.key("id"), value.id);
  write_json_string(object.key("email"), value.email);
  write_json_string(object.key("name"), value.name);
  write_json_string(object.key("type"), value.type);
  object.finish();
}

void serialize_jwt_claims(std::string& out, const JwtClaims& value) {
  JsonObjectWriter object(out);
  write_json_string(object.key("iss"), value.iss);
  write_json_string(object.key("scope"), value.scope);
  write_json_string(object.key("aud"), value.aud);
  // The times are unsigned whole seconds, written as integers.
  write_json_u64(object.key("exp"), value.exp);
  write_json_u64(object.key("iat"), value.iat);
  object.finish();
}

std::string serialize_user_map(const UserMap& value) {
  return to_text([&](std::string& out) { serialize_user_map(out, value); });
}
std::string serialize_schedule_config(const ScheduleConfig& value) {
  return to_text([&](std::string& out) { serialize_schedule_config(out, value); });
}
std::string serialize_migration_progress(const MigrationProgress& value) {
  return to_text([&](std::string& out) { serialize_migration_progress(out, value); });
}
std::string serialize_source_user(const SourceUser& value) {
  return to_text([&](std::string& out) { serialize_source_user(out, value); });
}
std::string serialize_jwt_claims(const JwtClaims& value) {
  return to_text([&](std::string& out) { serialize_jwt_claims(out, value); });
}

// Each response writer builds its object in a fresh string and returns it whole.
std::string oauth_token_response_to_json(const OAuthTokenResponse& value) {
  std::string out;
  JsonObjectWriter object(out);
  write_json_bool(object.key("success"), value.success);
  write_json_string(object.key("message"), value.message);
  write_optional_string(object.key("access_token"), value.access_token);
  write_optional_string(object.key("refresh_token"), value.refresh_token);
  write_optional_string(object.key("user_name"), value.user_name);
  write_optional_string(object.key("user_email"), value.user_email);
  write_json_optional(object.key("expires_in"), value.expires_in, write_json_u64);
  object.finish();
  return out;
}

std::string source_users_response_to_json(const SourceUsersResponse& value) {
  std::string out;
  JsonObjectWriter object(out);
  write_json_bool(object.key("success"), value.success);
  write_json_string(object.key("message"), value.message);
  // Absent users gives null, and a present but empty list gives [].
  write_json_optional(object.key("users"), value.users, [](std::string& o, const std::vector<SourceUser>& users) {
    o.push_back('[');
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (i > 0) o.push_back(',');
      serialize_source_user(o, users[i]);
    }
    o.push_back(']');
  });
  object.finish();
  return out;
}

std::string validation_response_to_json(const ValidationResponse& value) {
  std::string out;
  JsonObjectWriter object(out);
  write_json_bool(object.key("success"), value.success);
  write_json_string(object.key("message"), value.message);
  write_optional_string(object.key("session_token"), value.session_token);
  object.finish();
  return out;
}

std::string oauth_start_response_to_json(const OAuthStartResponse& value) {
  std::string out;
  JsonObjectWriter object(out);
  write_json_bool(object.key("success"), value.success);
  // auth_url is written before message, following the struct's member order.
  write_json_string(object.key("auth_url"), value.auth_url);
  write_json_string(object.key("message"), value.message);
  object.finish();
  return out;
}

nlohmann::json migration_progress_to_value(const MigrationProgress& value) {
  // The members and values of serialize_migration_progress, built directly: one event per item
  // makes a parse of the written text a measurable part of an item's bookkeeping.
  const auto real = [](double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); };
  // The default nlohmann object keeps its keys sorted. These four keys sort in the same order as
  // the written text, so the member order matches.
  return nlohmann::json::object({{"progress", real(value.progress)},
                                 {"status", value.status},
                                 {"user", value.user},
                                 {"user_progress", real(value.user_progress)}});
}

// ---------------------------------------------------------------------------------------------
// Readers from text

namespace {

// These texts have no position. Text readers wrap them with reader.error, while the argument
// readers return them as they are.
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Every member value must be a string; any other value fails in read_string.
JsonResult<CredentialMap> read_credential_map(JsonReader& reader) {
  if (auto begin = reader.begin_object(); !begin) return std::unexpected(begin.error());
  CredentialMap map;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto value = reader.read_string();
    if (!value) return std::unexpected(value.error());
    map.insert_or_assign(std::move(**key), std::move(*value));  // a repeated key keeps its last value
  }
  if (auto end = reader.end_object(); !end) return std::unexpected(end.error());
  return map;
}

// null or a map.
JsonResult<std::optional<CredentialMap>> read_optional_credential_map(JsonReader& reader) {
  // True means a literal null was taken. False means the next value is read as a map.
  auto is_null = reader.consume_null();
  if (!is_null) return std::unexpected(is_null.error());
  if (*is_null) return std::optional<CredentialMap>{};
  auto map = read_credential_map(reader);
  if (!map) return std::unexpected(map.error());
  return std::optional<CredentialMap>{std::move(*map)};
}

// A list of values read one by one with `read_element`.
template <typename T, typename ReadElement>
JsonResult<std::vector<T>> read_list(JsonReader& reader, ReadElement read_element) {
  // next_element yields false at the end of the array. An error in any element ends the whole
  // list, and the partial list is dropped.
  if (auto begin = reader.begin_array(); !begin) return std::unexpected(begin.error());
  std::vector<T> list;
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto element = read_element(reader);
    if (!element) return std::unexpected(element.error());
    list.push_back(std::move(*element));
  }
  if (auto end = reader.end_array(); !end) return std::unexpected(end.error());
  return list;
}

// One field of a record: its key, whether it was seen, and how to read its value into the record
// under construction. Object and array forms share the table, so the two cannot disagree.
template <typename Record>
struct FieldReader {
  std::string_view key;
  // An optional field may be missing from the object form, but the array form still needs it at
  // its position.
  bool optional;
  // Reads one value straight into the matching member of the record under construction.
  JsonResult<void> (*read)(JsonReader&, Record&);
};

// Binds a member pointer and a value reader at compile time, giving one function per field that
// fits FieldReader::read. On failure the member is not assigned.
template <typename T, typename Record, T Record::*member, JsonResult<T> (*read_value)(JsonReader&)>
JsonResult<void> read_into(JsonReader& reader, Record& record) {
  auto value = read_value(reader);
  if (!value) return std::unexpected(value.error());
  record.*member = std::move(*value);
  return {};
}

// Adapters that give JsonReader's member functions the free-function form read_into takes.
JsonResult<std::string> read_text(JsonReader& reader) { return reader.read_string(); }
JsonResult<nlohmann::json> read_raw(JsonReader& reader) { return reader.read_value(); }
JsonResult<std::optional<bool>> read_optional_flag(JsonReader& reader) { return reader.read_optional_bool(); }

// A record in object or array form. `name` is the record's name in messages ("UserMap").
template <typename Record, std::size_t N>
JsonResult<Record> read_record(JsonReader& reader, std::string_view name,
                               const std::array<FieldReader<Record>, N>& fields) {
  // E.g. "struct UserMap", used in the length and type error texts.
  const auto expected = fmt::format("struct {}", name);
  auto next = reader.peek_value();
  if (!next) return std::unexpected(next.error());
  // An empty peek means the input ended before any value began.
  if (!*next) return std::unexpected(reader.peek_error("EOF while parsing a value"));
  // Value-initialized, so a field never read keeps its default, e.g. an absent credentials or
  // audit_mode stays empty.
  Record record{};

  if (**next == '{') {
    if (auto begin = reader.begin_object(); !begin) return std::unexpected(begin.error());
    std::array<bool, N> seen{};
    while (true) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // A linear search; the tables hold six or nine entries.
      std::size_t index = 0;
      while (index < N && fields[index].key != **key) ++index;
      if (index == N) {
        // An unknown key is skipped with its whole value, nested ones included, and is never
        // marked as seen.
        if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      // A repeated known key fails before its second value is read, even when the first value was
      // valid.
      if (seen[index]) return std::unexpected(reader.error(duplicate_field(fields[index].key)));
      seen[index] = true;
      if (auto read = fields[index].read(reader, record); !read) return std::unexpected(read.error());
    }
    if (auto end = reader.end_object(); !end) return std::unexpected(end.error());
    // Missing fields are reported in table order, not input order. E.g. a UserMap object with only
    // "status" reports id first.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !fields[i].optional) return std::unexpected(reader.error(missing_field(fields[i].key)));
    }
    return record;
  }

  if (**next == '[') {
    if (auto begin = reader.begin_array(); !begin) return std::unexpected(begin.error());
    // Element i fills table entry i, so optional fields must still be present, given as null when
    // empty.
    for (std::size_t i = 0; i < N; ++i) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      // Too few elements: e.g. ["a","b"] for UserMap gives "invalid length 2, expected struct
      // UserMap with 6 elements".
      if (!*more) {
        if (auto end = reader.end_array(); !end) return std::unexpected(end.error());
        return std::unexpected(
            reader.error(fmt::format("invalid length {}, expected {} with {} elements", i, expected, N)));
      }
      if (auto read = fields[i].read(reader, record); !read) return std::unexpected(read.error());
    }
    // Extra elements after the last field make end_array fail.
    if (auto end = reader.end_array(); !end) return std::unexpected(end.error());
    return record;
  }

  // Any value other than an object or array, e.g. a string or number, fails as the wrong type for
  // "struct {name}".
  return std::unexpected(reader.invalid_type(expected));
}

JsonResult<std::optional<CredentialMap>> read_user_credentials(JsonReader& reader) {
  return read_optional_credential_map(reader);
}

// This entry order is the array-form order and the missing-field report order. It matches
// serialize_user_map and the indexes used by user_map_field_from_value.
const std::array<FieldReader<UserMap>, 6> user_map_fields{{
    {"id", false, read_into<std::string, UserMap, &UserMap::id, read_text>},
    {"source", false, read_into<std::string, UserMap, &UserMap::source, read_text>},
    {"destination", false, read_into<std::string, UserMap, &UserMap::destination, read_text>},
    {"type", false, read_into<std::string, UserMap, &UserMap::type, read_text>},
    {"status", false, read_into<std::string, UserMap, &UserMap::status, read_text>},
    {"credentials", true,
     read_into<std::optional<CredentialMap>, UserMap, &UserMap::credentials, read_user_credentials>},
}};

JsonResult<UserMap> read_user_map(JsonReader& reader) { return read_record(reader, "UserMap", user_map_fields); }

JsonResult<std::vector<UserMap>> read_user_map_list(JsonReader& reader) {
  return read_list<UserMap>(reader, read_user_map);
}

// Only audit_mode is optional. mapped_users reads each row through read_record, so each row may be
// in either form.
const std::array<FieldReader<ScheduleConfig>, 9> schedule_config_fields{{
    {"migration_id", false, read_into<std::string, ScheduleConfig, &ScheduleConfig::migration_id, read_text>},
    {"source", false, read_into<std::string, ScheduleConfig, &ScheduleConfig::source, read_text>},
    {"destination", false, read_into<std::string, ScheduleConfig, &ScheduleConfig::destination, read_text>},
    {"source_creds", false,
     read_into<CredentialMap, ScheduleConfig, &ScheduleConfig::source_creds, read_credential_map>},
    {"dest_creds", false, read_into<CredentialMap, ScheduleConfig, &ScheduleConfig::dest_creds, read_credential_map>},
    {"workloads", false, read_into<nlohmann::json, ScheduleConfig, &ScheduleConfig::workloads, read_raw>},
    {"advanced_options", false,
     read_into<nlohmann::json, ScheduleConfig, &ScheduleConfig::advanced_options, read_raw>},
    {"mapped_users", false,
     read_into<std::vector<UserMap>, ScheduleConfig, &ScheduleConfig::mapped_users, read_user_map_list>},
    {"audit_mode", true,
     read_into<std::optional<bool>, ScheduleConfig, &ScheduleConfig::audit_mode, read_optional_flag>},
}};

// The whole text is one value read by `read`, then nothing but white space.
template <typename T>
std::expected<T, std::string> read_whole_text(std::string_view text, JsonResult<T> (*read)(JsonReader&)) {
  JsonReader reader(text);
  auto value = read(reader);
  // to_string gives the reader's error text with its line and column.
  if (!value) return std::unexpected(value.error().to_string());
  // Anything but white space after a complete value fails here, e.g. a trailing comma or a second
  // value.
  if (auto end = reader.end_of_input(); !end) return std::unexpected(end.error().to_string());
  return std::move(*value);
}

JsonResult<ScheduleConfig> read_schedule_config(JsonReader& reader) {
  return read_record(reader, "ScheduleConfig", schedule_config_fields);
}

}  // namespace

std::expected<ScheduleConfig, std::string> deserialize_schedule_config(std::string_view text) {
  return read_whole_text<ScheduleConfig>(text, read_schedule_config);
}

std::expected<UserMap, std::string> deserialize_user_map(std::string_view text) {
  return read_whole_text<UserMap>(text, read_user_map);
}

std::expected<std::vector<UserMap>, std::string> deserialize_user_map_list(std::string_view text) {
  return read_whole_text<std::vector<UserMap>>(text, read_user_map_list);
}

// ---------------------------------------------------------------------------------------------
// Readers from the parsed command argument

namespace {

// describe_json_value names the kind of value found for the invalid-type text.
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Only a JSON string is accepted; numbers and booleans are not converted.
std::expected<std::string, std::string> text_from_value(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::optional<CredentialMap>, std::string> credentials_from_value(const nlohmann::json& value) {
  // null means no per-user overrides. Any other non-object fails, and every member value must be a
  // string.
  if (value.is_null()) return std::optional<CredentialMap>{};
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  CredentialMap map;
  for (const auto& [key, member] : value.items()) {
    auto text = text_from_value(member);
    if (!text) return std::unexpected(text.error());
    map.insert_or_assign(key, std::move(*text));
  }
  return std::optional<CredentialMap>{std::move(map)};
}

// Reads field `index` of UserMap (in field order) from a held value.
std::expected<void, std::string> user_map_field_from_value(UserMap& user, std::size_t index,
                                                          const nlohmann::json& value) {
  // Indexes 0 to 4 are the five text fields in table order. Any other index is read as
  // credentials, which is entry 5 of user_map_fields.
  std::string* const texts[] = {&user.id, &user.source, &user.destination, &user.type, &user.status};
  if (index < 5) {
    auto text = text_from_value(value);
    if (!text) return std::unexpected(text.error());
    *texts[index] = std::move(*text);
    return {};
  }
  auto credentials = credentials_from_value(value);
  if (!credentials) return std::unexpected(credentials.error());
  user.credentials = std::move(*credentials);
  return {};
}

}  // namespace

std::expected<UserMap, std::string> deserialize_user_map_object(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct UserMap"));
  UserMap user;
  // A parsed object cannot repeat a key, so there is no duplicate check here. Unknown keys are
  // passed over.
  std::array<bool, user_map_fields.size()> seen{};
  // A held object iterates in ascending key order, so type errors are met in that order.
  for (const auto& [key, member] : value.items()) {
    std::size_t index = 0;
    while (index < user_map_fields.size() && user_map_fields[index].key != key) ++index;
    if (index == user_map_fields.size()) continue;
    seen[index] = true;
    if (auto read = user_map_field_from_value(user, index, member); !read) return std::unexpected(read.error());
  }
  // Missing fields are checked only after every present field has been type-checked. E.g. {"id":1}
  // fails on id's type rather than on the missing source.
  for (std::size_t i = 0; i < user_map_fields.size(); ++i) {
    if (!seen[i] && !user_map_fields[i].optional) return std::unexpected(missing_field(user_map_fields[i].key));
  }
  return user;
}

std::expected<UserMap, std::string> deserialize_user_map_array(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "struct UserMap"));
  constexpr std::size_t field_count = user_map_fields.size();
  UserMap user;
  for (std::size_t i = 0; i < field_count; ++i) {
    // A short array fails at the first missing position, after the earlier elements have passed.
    // E.g. five strings gives "invalid length 5, expected struct UserMap with 6 elements".
    if (i >= value.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct UserMap with {} elements", value.size(), field_count));
    }
    if (auto read = user_map_field_from_value(user, i, value[i]); !read) return std::unexpected(read.error());
  }
  // The length is checked only after all six fields are read, so a type error among the first six
  // comes first. E.g. seven valid elements give "invalid length 7, expected fewer elements in
  // array".
  if (value.size() > field_count) {
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  return user;
}

std::expected<std::vector<UserMap>, std::string> deserialize_mapped_users_argument(const nlohmann::json& value) {
  // A non-array argument fails before any element is looked at.
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<UserMap> users;
  users.reserve(value.size());
  for (const auto& element : value) {
    std::expected<UserMap, std::string> user;
    if (element.is_object()) {
      user = deserialize_user_map_object(element);
    } else if (element.is_array()) {
      user = deserialize_user_map_array(element);
    } else {
      // An element that is neither object nor array fails as "struct UserMap". The first failing
      // element ends the read, and the rows read before it are dropped.
      return std::unexpected(invalid_type(element, "struct UserMap"));
    }
    if (!user) return std::unexpected(user.error());
    users.push_back(std::move(*user));
  }
  return users;
}

}  // namespace plumeroute
