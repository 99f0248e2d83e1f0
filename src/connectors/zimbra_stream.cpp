// The Zimbra connector. Zimbra behaviour relied on: SOAP 1.2 requests carry the authentication
// token in the header's context element (urn:zimbra); SearchRequest (urn:zimbraMail) answers a
// SearchResponse whose message elements "m" carry the item id in "id"; the REST interface serves
// a message as raw MIME at "/home/~/{folder}/{id}?fmt=raw" and adds a posted raw MIME message to
// "/home/~/{folder}", both authorised by the ZM_AUTH_TOKEN cookie.

#include "connectors/zimbra_stream.h"

#include <optional>

#include <fmt/format.h>

#include "core/helpers.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/xml_reader.h"

namespace plumeroute {

namespace {

constexpr std::string_view kTarget = "zimbra_stream";
constexpr std::string_view kSoap12 = "http://www.w3.org/2003/05/soap-envelope";

// `text` with every non-overlapping occurrence of `what` removed, left to right.
std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  for (;;) {
    const auto at = text.find(what);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    text.remove_prefix(at + what.size());
  }
  out.append(text);
  return out;
}

// What a byte outside cookie-octet (RFC 6265: visible US-ASCII except the double quote, comma,
// semicolon and backslash) is, in words; nothing for a byte a cookie value may hold.
std::optional<std::string_view> non_cookie_octet(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n': return "a line break";
    case '\0': return "a NUL";
    case ' ': return "a space";
    case '"': return "a double quote";
    case ',': return "a comma";
    case ';': return "a semicolon";
    case '\\': return "a backslash";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return "a control character";
  if (c >= 0x80) return "a non-ASCII byte";
  return std::nullopt;
}

// The token rides in the Cookie header of every REST request, so every operation checks it
// before it sends anything: CR, LF or NUL would end the header (or be refused by the HTTP client
// mid-run), ";" would start a second cookie, and a server may read the other bytes outside
// cookie-octet otherwise than they were meant. Refused with a clear text instead.
std::expected<void, std::string> check_token(std::string_view token) {
  for (const char c : token) {
    if (const auto what = non_cookie_octet(static_cast<unsigned char>(c))) {
      return std::unexpected(
          fmt::format("Zimbra auth token refused: it holds {}, which cannot be sent in a cookie", *what));
    }
  }
  return {};
}

// An item id as one path segment: RFC 3986 "pchar" characters stay, every other byte is
// percent-encoded, so an id from the server cannot leave its segment ("/", "?", "#", "%").
// Zimbra ids ("257", "{account id}:257") are sent unchanged.
std::string segment(std::string_view value) { return percent_encode(value, "-._~!$&'()*+,;=:@"); }

std::string search_envelope(std::string_view token) {
  std::string out;
  out += "<soap:Envelope xmlns:soap=\"";
  out += kSoap12;
  out += "\">\n";
  out += "  <soap:Header>\n";
  out += "    <context xmlns=\"urn:zimbra\">\n";
  out += "      <authToken>" + xml_escape(token) + "</authToken>\n";
  out += "    </context>\n";
  out += "  </soap:Header>\n";
  out += "  <soap:Body>\n";
  out += "    <SearchRequest xmlns=\"urn:zimbraMail\" types=\"message\">\n";
  out += "      <query>in:inbox</query>\n";
  out += "    </SearchRequest>\n";
  out += "  </soap:Body>\n";
  out += "</soap:Envelope>";
  return out;
}

bool is_message_element(std::string_view name) { return name == "m" || name.ends_with(":m"); }

}  // namespace

std::string zimbra_rest_base(std::string_view api_url) {
  std::string base = remove_all(remove_all(api_url, "/service/soap"), "/service/admin/soap");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ZimbraStream::ZimbraStream(HttpClient client_, std::string api_url_, std::string auth_token_)
    : client(std::move(client_)), api_url(std::move(api_url_)), auth_token(std::move(auth_token_)) {}

std::expected<Listing, std::string> ZimbraStream::list_items(const std::vector<std::string>&) {
  log_info(kTarget, "Fetching real Zimbra items via SearchRequest SOAP API");
  if (auto usable = check_token(auth_token); !usable) return std::unexpected(usable.error());

  HttpRequest request;
  request.method = "POST";
  request.url = api_url;
  request.header("Content-Type", "application/soap+xml; charset=utf-8");
  request.body = search_envelope(auth_token);
  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) {
    return std::unexpected(fmt::format("Zimbra SearchRequest failed (HTTP {}): {}", status_text(answer->status),
                                       answer->text_or_empty()));
  }
  auto body = answer->text();
  if (!body) return std::unexpected(body.error().message);

  Listing listing;
  auto& items = listing.items;
  XmlReader reader(*body);
  for (;;) {
    auto event = reader.next();
    if (!event) {
      // The messages before the fault are kept; the listing says it is incomplete.
      listing.cut_short = fmt::format("XML parsing error: {}", event.error().to_string());
      log_error(kTarget, *listing.cut_short);
      break;
    }
    if (!event->has_value()) break;
    const XmlEvent& e = **event;
    if (!e.is_open_tag() || !is_message_element(e.name)) continue;
    auto attributes = e.attributes();
    while (auto attribute = attributes.next()) {
      if (!*attribute || (*attribute)->name != "id") continue;
      const std::string_view id = (*attribute)->value;
      if (!check_utf8(id)) continue;
      items.push_back(MigrationItem{fmt::format("Zimbra_Item_{}.eml", id), std::string(id), {}});
    }
  }
  return listing;
}

std::expected<std::unique_ptr<ByteStream>, std::string> ZimbraStream::open_item(const std::string& id) {
  log_info(kTarget, fmt::format("Streaming Zimbra item {} via REST API (/home/~/INBOX/{})", id, id));
  if (auto usable = check_token(auth_token); !usable) return std::unexpected(usable.error());

  HttpRequest request;
  request.url = zimbra_rest_base(api_url) + "/home/~/INBOX/" + segment(id) + "?fmt=raw";
  request.header("Cookie", "ZM_AUTH_TOKEN=" + auth_token);
  request.options.stream_response = true;
  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected(fmt::format("Zimbra REST Fetch failed: {}", status_text(answer->status)));
  return make_http_body_stream(std::move(answer->body_stream));
}

std::expected<std::string, std::string> ZimbraStream::upload_item(const MigrationItem& item,
                                                                  std::unique_ptr<ByteStream> content,
                                                                  const std::string& /*conflict_mode*/) {
  log_info(kTarget, fmt::format("Uploading to Zimbra via REST /home/~/INBOX for {}", item.name));
  if (auto usable = check_token(auth_token); !usable) return std::unexpected(usable.error());
  if (!content) return std::unexpected(std::string("No content stream"));
  auto message = read_all(*content);
  content.reset();
  if (!message) return std::unexpected(std::move(message.error()));

  HttpRequest request;
  request.method = "POST";
  request.url = zimbra_rest_base(api_url) + "/home/~/INBOX?fmt=raw";
  request.header("Cookie", "ZM_AUTH_TOKEN=" + auth_token);
  request.header("Content-Type", "message/rfc822");
  request.body = std::move(*message);
  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected(fmt::format("Zimbra REST Upload failed: {}", status_text(answer->status)));
  return std::string("Zimbra_Success");
}

}  // namespace plumeroute
