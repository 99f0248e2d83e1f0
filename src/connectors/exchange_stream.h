#pragma once
// The Exchange Web Services connector: SOAP 1.1 over HTTP(S), one POST per operation, HTTP Basic
// authentication (RFC 7617) of one account. It covers that account's inbox only, on both sides.
//
//   - list_items: FindItem (shallow traversal, ids only) of the inbox, one answer, no paging; one
//     item per ItemId element, named "Exchange_Item_{n}.eml", its id the raw Id attribute.
//   - open_item: GetItem with the MIME content, the answer read as it streams in; the base64 text
//     between the MimeContent tags is decoded and handed over as one chunk.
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
#include "core/http_client.h"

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

// Finds the base64 text of a GetItem answer as it streams in, without keeping the answer: the
// content of the first `<t:MimeContent CharacterSet="UTF-8">` element up to the first
// "</t:MimeContent>" after it; failing that start tag, the same after the first
// "<t:MimeContent>". Markers split across chunks are found all the same. Besides the content it
// keeps only the answer's head (up to where a start tag was found, at most head_limit bytes), for
// find_ews_response_error.
class MimeContentScanner {
 public:
  static constexpr std::size_t head_limit = 1 << 20;

  void feed(std::string_view chunk);
  // The base64 text (handed over, not copied: call once, after the last chunk), or
  // "MimeContent not found in EWS response".
  [[nodiscard]] std::expected<std::string, std::string> finish();
  // The answer's bytes up to the first start tag found (all of it when none was), capped.
  [[nodiscard]] const std::string& head() const { return head_; }

 private:
  // One search for a start marker and then the end marker after it.
  struct Search {
    std::string_view start_marker;
    enum class Phase { seeking, in_content, done } phase = Phase::seeking;
    std::size_t resume = 0;         // absolute offset from which to search next
    std::size_t content_begin = 0;  // absolute offset of the content's first byte
    std::string content;            // content bytes taken so far
  };
  void advance(Search& search, std::string_view window, std::size_t window_begin);

  Search charset_{R"(<t:MimeContent CharacterSet="UTF-8">)"};
  Search bare_{"<t:MimeContent>"};
  std::string tail_;         // the last bytes seen, so a marker split across chunks is found
  std::size_t consumed_ = 0;  // absolute offset of the byte after the last chunk fed
  std::string head_;
  bool head_closed_ = false;
};

}  // namespace plumeroute
