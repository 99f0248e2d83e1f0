// The Exchange Web Services connector. EWS behaviour relied on: SOAP 1.1 envelopes posted to
// /EWS/Exchange.asmx with "text/xml; charset=utf-8"; FindItem, GetItem (IncludeMimeContent: the
// MIME message as base64 in t:MimeContent) and CreateItem (MessageDisposition SaveOnly); every
// answer a ResponseMessages list whose items carry ResponseClass Success, Warning or Error with
// ResponseCode and MessageText; 401 for bad credentials before any SOAP processing; 500 with a
// SOAP fault for a request the server cannot parse.

#include "connectors/exchange_stream.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/xml_reader.h"

namespace plumeroute {

namespace {

constexpr std::string_view kTarget = "exchange_stream";
constexpr std::string_view kEndpointSuffix = "/EWS/Exchange.asmx";
constexpr std::string_view kMimeEnd = "</t:MimeContent>";
constexpr std::string_view kMimeNotFound = "MimeContent not found in EWS response";

constexpr std::string_view kXsi = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::string_view kEwsMessages = "http://schemas.microsoft.com/exchange/services/2006/messages";
constexpr std::string_view kEwsTypes = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr std::string_view kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

// The common frame around one operation element (already indented by four spaces).
std::string envelope(std::string_view operation) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += fmt::format(R"(<soap:Envelope xmlns:xsi="{}" xmlns:m="{}" xmlns:t="{}" xmlns:soap="{}">)", kXsi,
                     kEwsMessages, kEwsTypes, kSoap11);
  out += "\n";
  out += "  <soap:Header>\n";
  out += "    <t:RequestServerVersion Version=\"Exchange2013\"/>\n";
  out += "  </soap:Header>\n";
  out += "  <soap:Body>\n";
  out += operation;
  out += "  </soap:Body>\n";
  out += "</soap:Envelope>";
  return out;
}

// "EWS {operation} failed (HTTP {status}): {body}" for an answer outside 200-299; the body read
// as text, empty when it could not be read.
std::string http_failure(std::string_view operation, const HttpResponse& answer) {
  return fmt::format("EWS {} failed (HTTP {}): {}", operation, status_text(answer.status),
                     utf8_lossy(answer.text_or_empty()));
}

std::string response_failure(std::string_view operation, const EwsResponseError& error) {
  return fmt::format("EWS {} failed: {}: {}", operation, error.code, error.message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Envelopes and answers

std::string ews_endpoint(std::string_view ews_url) {
  if (ews_url.ends_with(kEndpointSuffix)) return std::string(ews_url);
  while (ews_url.ends_with('/')) ews_url.remove_suffix(1);
  return std::string(ews_url) + std::string(kEndpointSuffix);
}

std::string ews_find_item_envelope() {
  return envelope(
      "    <m:FindItem Traversal=\"Shallow\">\n"
      "      <m:ItemShape>\n"
      "        <t:BaseShape>IdOnly</t:BaseShape>\n"
      "        <t:AdditionalProperties>\n"
      "          <t:FieldURI FieldURI=\"item:Subject\"/>\n"
      "        </t:AdditionalProperties>\n"
      "      </m:ItemShape>\n"
      "      <m:ParentFolderIds>\n"
      "        <t:DistinguishedFolderId Id=\"inbox\"/>\n"
      "      </m:ParentFolderIds>\n"
      "    </m:FindItem>\n");
}

std::string ews_get_item_envelope(std::string_view item_id) {
  return envelope(
      "    <m:GetItem>\n"
      "      <m:ItemShape>\n"
      "        <t:BaseShape>IdOnly</t:BaseShape>\n"
      "        <t:IncludeMimeContent>true</t:IncludeMimeContent>\n"
      "      </m:ItemShape>\n"
      "      <m:ItemIds>\n"
      "        <t:ItemId Id=\"" + xml_escape(item_id) + "\"/>\n"
      "      </m:ItemIds>\n"
      "    </m:GetItem>\n");
}

std::string ews_create_item_envelope(std::string_view mime_base64) {
  std::string operation;
  operation.reserve(mime_base64.size() + 400);
  operation +=
      "    <m:CreateItem MessageDisposition=\"SaveOnly\">\n"
      "      <m:SavedItemFolderId>\n"
      "        <t:DistinguishedFolderId Id=\"inbox\"/>\n"
      "      </m:SavedItemFolderId>\n"
      "      <m:Items>\n"
      "        <t:Message>\n"
      "          <t:MimeContent CharacterSet=\"UTF-8\">";
  operation += mime_base64;
  operation +=
      "</t:MimeContent>\n"
      "        </t:Message>\n"
      "      </m:Items>\n"
      "    </m:CreateItem>\n";
  return envelope(operation);
}

std::optional<EwsResponseError> find_ews_response_error(std::string_view answer) {
  XmlReader reader(answer);
  std::optional<EwsResponseError> error;
  std::size_t message_depth = 0;    // depth inside the error's ResponseMessage element
  std::string* capture = nullptr;   // the field whose element is open
  std::string code;
  std::string message;
  while (true) {
    auto next = reader.next();
    if (!next || !*next) break;  // a fault ends the reading; keep what was found
    const XmlEvent& event = **next;
    if (!error) {
      if (!event.is_open_tag() || !xml_local_name(event.name).ends_with("ResponseMessage")) continue;
      bool is_error = false;
      auto attributes = event.attributes();
      while (auto attribute = attributes.next()) {
        if (*attribute && (*attribute)->name == "ResponseClass" && (*attribute)->value == "Error") is_error = true;
      }
      if (!is_error) continue;
      error.emplace();
      if (event.kind == XmlEventKind::empty_tag) break;
      message_depth = reader.depth();
      continue;
    }
    switch (event.kind) {
      case XmlEventKind::start_tag:
        capture = nullptr;
        if (reader.depth() == message_depth + 1) {
          const auto local = xml_local_name(event.name);
          if (local == "ResponseCode") capture = &code;
          else if (local == "MessageText") capture = &message;
        }
        break;
      case XmlEventKind::text:
        if (capture) *capture += xml_decode_text(event.content);
        break;
      case XmlEventKind::cdata:
        if (capture) *capture += event.content;
        break;
      case XmlEventKind::end_tag:
        capture = nullptr;
        break;
      case XmlEventKind::empty_tag:
      case XmlEventKind::comment:
        break;
    }
    if (reader.depth() < message_depth) break;  // the ResponseMessage has closed
  }
  if (error) {
    error->code = trim_ascii_space(code);
    error->message = trim_ascii_space(message);
  }
  return error;
}

// ---------------------------------------------------------------------------------------------
// MimeContentScanner

void MimeContentScanner::advance(Search& search, std::string_view window, std::size_t window_begin) {
  const std::size_t window_end = window_begin + window.size();
  if (search.phase == Search::Phase::seeking) {
    const std::size_t from = std::max(search.resume, window_begin) - window_begin;
    const std::size_t at = window.find(search.start_marker, from);
    if (at == std::string_view::npos) {
      // Only the last bytes can still begin a marker that the next chunk completes.
      const std::size_t keep = std::min(window.size(), search.start_marker.size() - 1);
      search.resume = std::max(search.resume, window_end - keep);
      return;
    }
    search.phase = Search::Phase::in_content;
    search.content_begin = window_begin + at + search.start_marker.size();
    search.resume = search.content_begin;
  }
  if (search.phase == Search::Phase::in_content) {
    const std::size_t from = std::max(search.resume, window_begin) - window_begin;
    if (from > window.size()) return;
    const std::size_t at = window.find(kMimeEnd, from);
    if (at != std::string_view::npos) {
      search.content.append(window.substr(from, at - from));
      search.phase = Search::Phase::done;
      return;
    }
    // Bytes that cannot begin the end tag are content for sure; the rest waits for more.
    const std::size_t keep = std::min(window.size() - from, kMimeEnd.size() - 1);
    const std::size_t take = window.size() - from - keep;
    search.content.append(window.substr(from, take));
    search.resume = window_begin + from + take;
  }
}

void MimeContentScanner::feed(std::string_view chunk) {
  if (chunk.empty()) return;
  if (!head_closed_) {
    head_.append(chunk.substr(0, head_limit - std::min(head_limit, head_.size())));
    if (head_.size() >= head_limit) head_closed_ = true;
  }
  std::string window = tail_;
  window.append(chunk);
  const std::size_t window_begin = consumed_ - tail_.size();

  advance(charset_, window, window_begin);
  advance(bare_, window, window_begin);
  if (charset_.phase != Search::Phase::seeking) {
    // The charset tag decides, wherever the bare one was: the bare content is not needed.
    bare_.phase = Search::Phase::done;
    bare_.content = {};
  }
  // The head ends where the first start tag found begins.
  for (const Search* search : {&charset_, &bare_}) {
    if (search->content_begin > 0) {
      head_.resize(std::min(head_.size(), search->content_begin - search->start_marker.size()));
      head_closed_ = true;
    }
  }

  consumed_ += chunk.size();
  const std::size_t keep = std::min(window.size(), charset_.start_marker.size() - 1);
  tail_.assign(window, window.size() - keep, keep);
}

std::expected<std::string, std::string> MimeContentScanner::finish() {
  // A start tag without its end tag fails: the bare tag is not tried after the charset one.
  Search& chosen = charset_.phase != Search::Phase::seeking ? charset_ : bare_;
  if (chosen.phase != Search::Phase::done) return std::unexpected(std::string(kMimeNotFound));
  return std::move(chosen.content);
}

// ---------------------------------------------------------------------------------------------
// The connector

ExchangeStream::ExchangeStream(HttpClient client, std::string ews_url, std::string username,
                               std::optional<std::string> password)
    : client(std::move(client)), ews_url(std::move(ews_url)), username(std::move(username)),
      password(std::move(password)) {}

HttpRequest ExchangeStream::soap_request(std::string envelope_text) const {
  HttpRequest request{.method = "POST", .url = ews_endpoint(ews_url), .body = std::move(envelope_text)};
  request.header("Content-Type", "text/xml; charset=utf-8");
  request.header("Authorization", "Basic " + base64_encode(username + ":" + password.value_or("")));
  return request;
}

std::expected<Listing, std::string> ExchangeStream::list_items(const std::vector<std::string>&) {
  log_info(kTarget, "Fetching real EWS item list via SOAP FindItem for: " + username);
  const auto answer = client.send(soap_request(ews_find_item_envelope()));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected(http_failure("FindItem", *answer));
  const auto body = answer->text();
  if (!body) return std::unexpected(body.error().message);
  if (const auto error = find_ews_response_error(*body)) return std::unexpected(response_failure("FindItem", *error));

  Listing listing;
  auto& items = listing.items;
  XmlReader reader(*body);
  while (true) {
    auto next = reader.next();
    if (!next) {
      // The items before the fault are kept; the listing says it is incomplete.
      listing.cut_short = "XML parsing error: " + next.error().to_string();
      log_error(kTarget, *listing.cut_short);
      break;
    }
    if (!*next) break;
    const XmlEvent& event = **next;
    if (!event.is_open_tag() || (event.name != "ItemId" && !event.name.ends_with(":ItemId"))) continue;
    auto attributes = event.attributes();
    while (auto attribute = attributes.next()) {
      if (!*attribute || (*attribute)->name != "Id" || !check_utf8((*attribute)->value)) continue;
      items.push_back(MigrationItem{.name = fmt::format("Exchange_Item_{}.eml", items.size()),
                                    .id = std::string((*attribute)->value),
                                    .metadata = {}});
    }
  }
  return listing;
}

std::expected<std::unique_ptr<ByteStream>, std::string> ExchangeStream::open_item(const std::string& item_id) {
  log_info(kTarget, fmt::format("Streaming Exchange Item {} via EWS GetItem (IncludeMimeContent)", item_id));
  HttpRequest request = soap_request(ews_get_item_envelope(item_id));
  // The answer is scanned as it arrives: only the message's base64 text and the answer's head
  // are kept, never the whole answer besides them.
  request.options.stream_response = true;
  const auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected(http_failure("GetItem", *answer));

  MimeContentScanner scanner;
  if (answer->body_stream) {
    while (true) {
      auto piece = answer->body_stream->next();
      if (!piece) return std::unexpected(piece.error().message);
      if (!*piece) break;
      scanner.feed(**piece);
    }
  } else {
    if (answer->body_error) return std::unexpected(answer->body_error->message);
    scanner.feed(answer->body);
  }
  if (const auto error = find_ews_response_error(scanner.head())) {
    return std::unexpected(response_failure("GetItem", *error));
  }
  auto base64 = scanner.finish();
  if (!base64) return std::unexpected(std::move(base64.error()));
  auto message = base64_decode(*base64);
  if (!message) return std::unexpected("Base64 decode error: " + message.error());
  return make_memory_stream(std::move(*message));
}

std::expected<std::string, std::string> ExchangeStream::upload_item(const MigrationItem& item,
                                                                     std::unique_ptr<ByteStream> content,
                                                                     const std::string&) {
  log_info(kTarget, "Uploading to Exchange via EWS CreateItem for " + item.name);
  auto message = content ? read_all(*content) : std::expected<std::string, std::string>{};
  if (!message) return std::unexpected(std::move(message.error()));
  std::string envelope_text = ews_create_item_envelope(base64_encode(*message));
  *message = {};  // the envelope holds the message now

  const auto answer = client.send(soap_request(std::move(envelope_text)));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected(http_failure("CreateItem", *answer));
  // A 2xx whose body could not be read is taken at its status: the server did answer success,
  // and sending again could store the message twice.
  if (!answer->body_error) {
    if (const auto error = find_ews_response_error(answer->body)) {
      return std::unexpected(response_failure("CreateItem", *error));
    }
  }
  return std::string("Exchange_Success");
}

}  // namespace plumeroute
