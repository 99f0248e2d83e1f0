/*
 * Builds compact JSON text by appending to a caller's string: scalar writers for null, booleans,
 * 64-bit integers, reals and escaped strings, and write_json_value, which recurses through a held
 * nlohmann value. Reals pass through shortest_decimal, which splits std::to_chars scientific
 * output into bare digits and a decimal point position, and then format_json_real, which picks a
 * whole, fractional, leading-zero or exponent layout from that position. JsonObjectWriter
 * remembers only whether a member has been written, so callers call key before each value and
 * finish exactly once.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace plumeroute {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Shortest round-trip digits and decimal exponent of a finite, non-zero magnitude: value =
// 0.d1d2...dn * 10^point, i.e. `point` digits stand before the decimal point.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal shortest_decimal(double magnitude) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = text.find('e');
  Decimal decimal;
  for (const char c : text.substr(0, e)) {
    if (c != '.') decimal.digits.push_back(c);
  }
  // atoi accepts the exponent's "+" or "-" sign, so "e-07" gives -7 and point -6.
  decimal.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return decimal;
}

}  // namespace

void write_json_null(std::string& out) { out += "null"; }

void write_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_json_u64(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_json_i64(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string format_json_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit rather than a comparison, so that -0.0 keeps its sign and is written "-0.0".
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  // Zero is handled here because shortest_decimal expects a non-zero magnitude.
  if (magnitude == 0.0) {
    out += "0.0";
    return out;
  }
  const auto [digits, point] = shortest_decimal(magnitude);
  const int length = static_cast<int>(digits.size());
  // 100 is "1e+02": digits "1", point 3, so "1" plus "00" plus ".0" gives "100.0". For 1e16, point
  // is 17, which is past 16, so it falls through to the exponent form "1e16".
  if (length <= point && point <= 16) {
    // A whole number: its digits, the zeros up to the point, and ".0".
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // Very large or very small: d[.ddd]e[-]x.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // point - 1 restores the scientific exponent. std::to_string adds no "+" and no padding, so
    // 1.5e-7 becomes "1.5e-7".
    out += std::to_string(point - 1);
  }
  return out;
}

void write_json_real(std::string& out, double value) {
  // JSON has no NaN or infinity. format_json_real's "NaN" and "inf" texts are only for messages.
  if (!std::isfinite(value)) {
    write_json_null(out);
    return;
  }
  out += format_json_real(value);
}

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(hex_digits[byte >> 4]);
          out.push_back(hex_digits[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void write_json_credential_map(std::string& out, const CredentialMap& map) {
  // key returns the output string, so each value is written straight after its ":".
  JsonObjectWriter object(out);
  for (const auto& [key, value] : map) {
    write_json_string(object.key(key), value);
  }
  object.finish();
}

void write_json_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    // Discarded and binary values have no JSON form and are written like null.
    case Type::discarded:
    case Type::binary:
      write_json_null(out);
      return;
    case Type::boolean:
      write_json_bool(out, value.get<bool>());
      return;
    case Type::number_unsigned:
      write_json_u64(out, value.get<std::uint64_t>());
      return;
    case Type::number_integer:
      write_json_i64(out, value.get<std::int64_t>());
      return;
    case Type::number_float:
      write_json_real(out, value.get<double>());
      return;
    case Type::string:
      write_json_string(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        // A comma goes before every element except the first. An empty array gives "[]".
        if (!first) out.push_back(',');
        first = false;
        write_json_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      // nlohmann's object is a std::map keyed by std::string: iteration is ascending byte order.
      JsonObjectWriter object(out);
      for (const auto& [key, member] : value.items()) {
        write_json_value(object.key(key), member);
      }
      object.finish();
      return;
    }
  }
}

// The brace is opened here. Only finish closes it.
JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

std::string& JsonObjectWriter::key(std::string_view name) {
  // first_ stays true until the first key, so only the later keys are preceded by ",".
  if (!first_) out_.push_back(',');
  first_ = false;
  write_json_string(out_, name);
  out_.push_back(':');
  return out_;
}

void JsonObjectWriter::finish() { out_.push_back('}'); }

}  // namespace plumeroute
