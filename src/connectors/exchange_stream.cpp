// The Exchange Web Services connector. EWS behaviour relied on: SOAP 1.1 envelopes posted to
// /EWS/Exchange.asmx with "text/xml; charset=utf-8"; FindItem, GetItem (IncludeMimeContent: the
// MIME message as base64 in t:MimeContent) and CreateItem (MessageDisposition SaveOnly); every
// answer a ResponseMessages list whose items carry ResponseClass Success, Warning or Error with
// ResponseCode and MessageText; 401 for bad credentials before any SOAP processing; 500 with a
// SOAP fault for a request the server cannot parse.

#include "connectors/exchange_stream.h"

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
constexpr std::string_view kMimeNotFound = "MimeContent not found in EWS response";

constexpr std::string_view kXsi = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::string_view kEwsMessages = "http://schemas.microsoft.com/exchange/services/2006/messages";
constexpr std::string_view kEwsTypes = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr std::string_view kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

// The common frame around one operation element (already indented by four spaces).
std::string envelope(std::string_view operation) {
  // The operation text is pasted between the Body tags unchanged, so it must bring its own
  // indentation and trailing newline.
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
  // The body is decoded lossily, so an answer that is not valid UTF-8 still gives a readable error
  // instead of a second failure.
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

// The id lands inside a double-quoted attribute, so it is escaped; a quote in it would otherwise
// end the attribute early.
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
  // The fixed markup around the payload is a few hundred bytes, so one reservation avoids
  // regrowing a buffer that may hold a large message.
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

// Until an Error ResponseMessage is seen, only open tags are examined. The local-name suffix test
// also matches prefixed or longer names such as GetItemResponseMessage. An empty-tag error is
// complete at once, with empty code and text.
void EwsResponseErrorFinder::take(const XmlEvent& event, std::size_t depth) {
  if (complete_) return;
  if (!found_) {
    if (!event.is_open_tag() || !xml_local_name(event.name).ends_with("ResponseMessage")) return;
    bool is_error = false;
    auto attributes = event.attributes();
    while (auto attribute = attributes.next()) {
      // Attributes that fail to parse are skipped; any ResponseClass attribute equal to "Error"
      // marks the element.
      if (*attribute && (*attribute)->name == "ResponseClass" && (*attribute)->value == "Error") is_error = true;
    }
    if (!is_error) return;
    found_ = true;
    complete_ = event.kind == XmlEventKind::empty_tag;
    message_depth_ = depth;
    return;
  }
  // The target field comes from the state left by earlier events, so text is kept only after the
  // ResponseCode or MessageText start tag has set capture_.
  std::string* field = capture_ == Field::code ? &code_ : capture_ == Field::message ? &message_ : nullptr;
  switch (event.kind) {
    case XmlEventKind::start_tag:
      capture_ = Field::none;
      // Only direct children count, at one level below message_depth_. Any other start tag,
      // including one nested inside ResponseCode, stops the capture.
      if (depth == message_depth_ + 1) {
        const auto local = xml_local_name(event.name);
        if (local == "ResponseCode") capture_ = Field::code;
        else if (local == "MessageText") capture_ = Field::message;
      }
      break;
    case XmlEventKind::text:
      if (field) *field += xml_decode_text(event.content);
      break;
    case XmlEventKind::cdata:
      if (field) *field += event.content;
      break;
    case XmlEventKind::end_tag:
      capture_ = Field::none;
      break;
    case XmlEventKind::empty_tag:
    case XmlEventKind::comment:
      break;
  }
  // A depth below the element's inner depth means its end tag has just been read. This is what
  // makes complete() true and lets readers stop early.
  if (depth < message_depth_) complete_ = true;
}

std::optional<EwsResponseError> EwsResponseErrorFinder::error() const {
  if (!found_) return std::nullopt;
  // Trimming happens here rather than per event, so text split over several text or CDATA events
  // is joined first.
  return EwsResponseError{.code = std::string(trim_ascii_space(code_)),
                          .message = std::string(trim_ascii_space(message_))};
}

std::optional<EwsResponseError> find_ews_response_error(std::string_view answer) {
  XmlReader reader(answer);
  EwsResponseErrorFinder finder;
  while (!finder.complete()) {
    auto next = reader.next();
    // A read fault stops the search, and whatever part of an error was already captured is still
    // returned.
    if (!next || !*next) break;  // a fault ends the reading; keep what was found
    finder.take(**next, reader.depth());
  }
  return finder.error();
}

// ---------------------------------------------------------------------------------------------
// GetItemReader

void GetItemReader::feed(std::string_view piece) {
  reader_.feed(piece);
  read_events();
}

// An error finished before any MimeContent settles the result. An error that is still open, or
// that begins after the element, does not, because the finder stops being fed once an element is
// seen.
bool GetItemReader::settled() const { return unreadable_ || response_error_.complete(); }

void GetItemReader::read_events() {
  while (!unreadable_) {
    auto next = reader_.next();
    if (!next) {
      unreadable_ = next.error();
      return;
    }
    if (!*next) return;
    const XmlEvent& event = **next;
    const std::size_t depth = reader_.depth();

    // content_depth_ is the depth inside the chosen element. Text at exactly that depth is
    // content, and deeper events such as child elements or their text are skipped. A lower depth
    // means the element's end tag was read.
    if (chosen_ != Element::none && content_depth_ > 0) {
      // Inside the element: its own character data is the content, whatever else it holds is not.
      if (depth < content_depth_) {
        content_depth_ = 0;
      } else if (depth == content_depth_ && event.kind == XmlEventKind::text) {
        content_.feed(xml_decode_text(event.content));
      } else if (depth == content_depth_ && event.kind == XmlEventKind::cdata) {
        content_.feed(event.content);
      }
      continue;
    }

    Element element = Element::none;
    // The name is compared literally, so a MimeContent element under another prefix is not
    // recognised. charset reflects the last attribute, but it only matters when there is exactly
    // one.
    if (event.is_open_tag() && event.name == "t:MimeContent") {
      std::size_t count = 0;
      bool charset = false;
      auto attributes = event.attributes();
      while (auto attribute = attributes.next()) {
        ++count;
        charset = *attribute && (*attribute)->name == "CharacterSet" && (*attribute)->value == "UTF-8";
      }
      // CharacterSet="UTF-8" alone gives charset, no attributes gives bare, and two attributes or
      // a malformed one give none. An element of kind none is then handled like any other event.
      element = count == 0 ? Element::bare : count == 1 && charset ? Element::charset : Element::none;
    }
    if (element == Element::none) {
      // The error finder sees events only up to the first MimeContent, which yields the ordering
      // of results that finish reports.
      if (!element_seen_) response_error_.take(event, depth);
      continue;
    }
    element_seen_ = true;
    // The first charset element decides, wherever a bare one was; otherwise the first bare one.
    if (chosen_ == Element::charset || (chosen_ == Element::bare && element == Element::bare)) continue;
    chosen_ = element;
    content_ = Base64Decoder();
    // An empty tag leaves content_depth_ at 0, so the chosen element contributes no text and
    // decodes to an empty message.
    if (event.kind == XmlEventKind::start_tag) content_depth_ = depth;
  }
}

std::expected<std::string, std::string> GetItemReader::finish() {
  reader_.finish();
  read_events();
  const auto response_error = response_error_.error();
  // A fully read error outranks an unreadable answer: it is the cause the server stated.
  if (response_error_.complete()) return std::unexpected(response_failure("GetItem", *response_error));
  if (unreadable_) return std::unexpected("EWS GetItem failed: unreadable answer: " + unreadable_->to_string());
  // An error whose ResponseMessage holds the element: what came of its texts before.
  if (response_error) return std::unexpected(response_failure("GetItem", *response_error));
  if (chosen_ == Element::none) return std::unexpected(std::string(kMimeNotFound));
  // Flushes the decoder's last partial group. It is reached at most once per reader, since finish
  // hands the message over.
  auto message = content_.finish();
  if (!message) return std::unexpected("Base64 decode error: " + message.error());
  return message;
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
  // An absent password yields "user:" before encoding, so the header is always sent.
  request.header("Authorization", "Basic " + base64_encode(username + ":" + password.value_or("")));
  return request;
}

std::expected<Listing, std::string> ExchangeStream::list_items(const std::vector<std::string>&) {
  log_info(kTarget, "Fetching real EWS item list via SOAP FindItem for: " + username);
  // No stream_response here, so the whole FindItem answer is buffered before both passes over it.
  const auto answer = client.send(soap_request(ews_find_item_envelope()));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected(http_failure("FindItem", *answer));
  const auto body = answer->text();
  if (!body) return std::unexpected(body.error().message);
  // A separate pass over the body catches a per-item error before any ids are collected, so an
  // error answer never yields a partial list.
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
    // Matches an unprefixed ItemId or one under any prefix, wherever it sits in the answer.
    if (!event.is_open_tag() || (event.name != "ItemId" && !event.name.ends_with(":ItemId"))) continue;
    auto attributes = event.attributes();
    while (auto attribute = attributes.next()) {
      // Ids that are not valid UTF-8 are dropped silently. Because the name uses items.size(),
      // numbering counts kept items only: the first is "Exchange_Item_0.eml".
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
  // The answer is read as it arrives and its content decoded on the way: only the message is
  // kept, never the whole answer or the base64 text besides it.
  request.options.stream_response = true;
  const auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected(http_failure("GetItem", *answer));

  GetItemReader reader;
  if (answer->body_stream) {
    // Stops pulling as soon as the result is settled, so the rest of an error answer is never
    // downloaded.
    while (!reader.settled()) {
      auto piece = answer->body_stream->next();
      if (!piece) return std::unexpected(piece.error().message);
      if (!*piece) break;
      reader.feed(**piece);
    }
  } else {
    // The client may have buffered the body anyway; then a read failure is reported before any
    // parsing.
    if (answer->body_error) return std::unexpected(answer->body_error->message);
    reader.feed(answer->body);
  }
  auto message = reader.finish();
  if (!message) return std::unexpected(std::move(message.error()));
  // The decoded message goes out as one chunk over a memory stream.
  return make_memory_stream(std::move(*message));
}

std::expected<std::string, std::string> ExchangeStream::upload_item(const MigrationItem& item,
                                                                     std::unique_ptr<ByteStream> content,
                                                                     const std::string&) {
  log_info(kTarget, "Uploading to Exchange via EWS CreateItem for " + item.name);
  // A missing stream is taken as an empty message: a default-constructed expected holds an empty
  // string.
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
    // The error search runs only on a body that was read in full.
    if (const auto error = find_ews_response_error(answer->body)) {
      return std::unexpected(response_failure("CreateItem", *error));
    }
  }
  return std::string("Exchange_Success");
}

}  // namespace plumeroute
