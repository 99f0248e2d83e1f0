#pragma once
// The Exchange Web Services connector: SOAP 1.1 over HTTP(S), one POST per operation, HTTP Basic
// authentication (RFC 7617) of one account. It covers that account's inbox only, on both sides.
//
//   - list_items: FindItem (shallow traversal, ids only) of the inbox, one answer, no paging; one
//     item per ItemId element, named "Exchange_Item_{n}.eml", its id the Id attribute's value.
//   - open_item: GetItem with the MIME content, the answer read as XML as it streams in; the
//     MimeContent element's base64 text is decoded as it arrives and handed over as one chunk.
//   - upload_item: CreateItem (SaveOnly) of the whole message, base64 in one line, into the inbox.
//
// Exchange answers a per-item failure inside an HTTP 200: a ResponseMessage whose ResponseClass is
// "Error", with ResponseCode and MessageText. Each operation turns that into
// "EWS {operation} failed: {ResponseCode}: {MessageText}". A request it cannot parse gets HTTP 500
// with a SOAP fault, bad credentials HTTP 401; both come back as "EWS {operation} failed (HTTP
// {status}): {body}".
//
// Every operation blocks the calling thread; the record is only read, so several threads may use
// one connector at once. Log target "exchange_stream".

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector.h"
#include "core/base64.h"
#include "core/http_client.h"
#include "core/xml_reader.h"

namespace plumeroute {

class ExchangeStream final : public SourceConnector, public DestinationConnector {
 public:
  // `client` comes from build_http_client. `ews_url` is the endpoint as the user typed it; an
  // absent password is sent as the empty text.
  ExchangeStream(HttpClient client, std::string ews_url, std::string username, std::optional<std::string> password);

  // The inbox's items in the order of the answer. A FindItem answer that breaks off yields the
  // items before the fault, marked cut short with the fault (which is logged too); an error class
  // in the answer fails the listing.
  [[nodiscard]] std::expected<Listing, std::string> list_items(const std::vector<std::string>& skip_folders) override;
  // The item's MIME message as one chunk.
  [[nodiscard]] std::expected<std::unique_ptr<ByteStream>, std::string> open_item(const std::string& item_id) override;
  // Reads the content to its end and stores it as a new message; "Exchange_Success". The conflict
  // mode is ignored: every upload creates a message.
  [[nodiscard]] std::expected<std::string, std::string> upload_item(const MigrationItem& item,
                                                                    std::unique_ptr<ByteStream> content,
                                                                    const std::string& conflict_mode) override;

  HttpClient client;
  std::string ews_url;
  std::string username;
  std::optional<std::string> password;
  // Not consulted: every workload and date bound lists the whole inbox.
  WorkloadFilter filter = WorkloadFilter::make_default();

 private:
  // The POST of one envelope to the endpoint with the Basic credentials.
  [[nodiscard]] HttpRequest soap_request(std::string envelope) const;
};

// The endpoint: `ews_url` unchanged when it ends with exactly "/EWS/Exchange.asmx" (case-
// sensitive), otherwise `ews_url` without its trailing "/"s followed by "/EWS/Exchange.asmx".
[[nodiscard]] std::string ews_endpoint(std::string_view ews_url);

// The three envelopes (SOAP 1.1, server version "Exchange2013"). The item id is written as an
// attribute value, escaped; `mime_base64` must be base64 text (it is written as it stands).
[[nodiscard]] std::string ews_find_item_envelope();
[[nodiscard]] std::string ews_get_item_envelope(std::string_view item_id);
[[nodiscard]] std::string ews_create_item_envelope(std::string_view mime_base64);

// A per-item failure reported inside an answer: the first ResponseMessage element whose
// ResponseClass is "Error", with its ResponseCode and MessageText as text (references resolved,
// outer white space trimmed). Nothing when the answer reports none; an answer that is not
// well-formed is read up to its fault.
struct EwsResponseError {
  std::string code;
  std::string message;
};
[[nodiscard]] std::optional<EwsResponseError> find_ews_response_error(std::string_view answer);

// The same search over events as a reader hands them out, for an answer read as it arrives.
class EwsResponseErrorFinder {
 public:
  // The next event, and the reader's depth after it. Ignored once the error is complete.
  void take(const XmlEvent& event, std::size_t depth);
  // The error as far as it has been read, or nothing.
  [[nodiscard]] std::optional<EwsResponseError> error() const;
  // Whether the error's ResponseMessage element has ended.
  [[nodiscard]] bool complete() const { return complete_; }

 private:
  enum class Field { none, code, message };
  bool found_ = false;
  bool complete_ = false;
  std::size_t message_depth_ = 0;  // the depth inside the error's ResponseMessage element
  Field capture_ = Field::none;    // the field whose element is open
  std::string code_;
  std::string message_;
};

// Reads a GetItem answer as XML as it streams in, keeping only the message: the character data
// of the MimeContent element (references resolved, CDATA sections taken as text; comments and
// markup that merely looks like the element are not it) is decoded from base64 as it arrives.
// The element is the first "t:MimeContent" whose one attribute is CharacterSet "UTF-8"; failing
// that, the first one without attributes.
//
// The result, in this order: an Error ResponseMessage that begins before the element, read to
// its end: "EWS GetItem failed: {code}: {text}"; an answer that is not well-formed: "EWS GetItem
// failed: unreadable answer: {the reader's error}"; an Error ResponseMessage around the element:
// as the first; no such element: "MimeContent not found in EWS response"; content that is not
// base64: "Base64 decode error: {error}"; else the message.
class GetItemReader {
 public:
  void feed(std::string_view piece);
  // Whether the result is known already, whatever follows (the answer is unreadable, or reports
  // an error): the rest need not be read.
  [[nodiscard]] bool settled() const;
  // After the last piece: the message (handed over: call once), or the error text.
  [[nodiscard]] std::expected<std::string, std::string> finish();

 private:
  enum class Element { none, bare, charset };
  void read_events();

  XmlReader reader_ = XmlReader::incremental();
  EwsResponseErrorFinder response_error_;
  bool element_seen_ = false;        // a MimeContent element has begun
  Element chosen_ = Element::none;   // the kind of the element whose content is being kept
  std::size_t content_depth_ = 0;    // while that element is open: the depth of its content
  Base64Decoder content_;
  std::optional<XmlError> unreadable_;
};

}  // namespace plumeroute
