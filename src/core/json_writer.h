#pragma once
// The program's one JSON writing rule, shared by every record and every module that builds JSON
// of its own: compact (no white space), text escaped minimally (quotation mark, reverse solidus,
// control characters; "/", U+007F and non-ASCII are written as UTF-8 unchanged), reals in the
// shortest form that reads back to the same double, non-finite reals as null.
//
// Every writer appends to `out`; none can fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/credential_map.h"

namespace plumeroute {

void write_json_null(std::string& out);
void write_json_bool(std::string& out, bool value);
// Decimal, no sign, no leading zeros.
void write_json_u64(std::string& out, std::uint64_t value);
void write_json_i64(std::string& out, std::int64_t value);
// Shortest round-trip decimal; a whole number keeps ".0" (100 -> 100.0); exponent form only
// below 1e-5 or from 1e16 in magnitude (1e16, 1.5e-7); NaN and infinities -> null.
void write_json_real(std::string& out, double value);
// The text is taken as UTF-8 and written as is, apart from the escapes above.
void write_json_string(std::string& out, std::string_view text);
// An object of string members in the map's own (unspecified) order; {} when empty.
void write_json_credential_map(std::string& out, const CredentialMap& map);
// A held JSON value: arrays in order, objects in ascending byte order of their keys, numbers and
// strings by the rules above. A binary value (never produced by parsing) is written as null.
void write_json_value(std::string& out, const nlohmann::json& value);

// An optional value: null when absent, otherwise `write(out, *value)`.
template <typename T, typename Write>
void write_json_optional(std::string& out, const std::optional<T>& value, Write write) {
  if (value) {
    write(out, *value);
  } else {
    write_json_null(out);
  }
}

// The finite real's text as write_json_real makes it ("1.5", "100.0", "1e16"); for NaN and the
// infinities "NaN", "inf" and "-inf". Error texts quote numbers with it.
[[nodiscard]] std::string format_json_real(double value);

// Writes an object member by member: `key` puts the separator and the quoted key, the caller
// then writes the value; `finish` closes the object. The destructor does not close it.
//
//   JsonObjectWriter object(out);
//   write_json_string(object.key("id"), row.id);
//   object.finish();
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out);
  // Returns the text being built, positioned for the member's value.
  std::string& key(std::string_view name);
  void finish();

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace plumeroute
