#pragma once
// The Zimbra connector: the inbox of the account that owns an existing authentication token.
// Source and destination alike, inbox only on both sides:
//
//   - list_items: one SOAP 1.2 SearchRequest ("in:inbox", messages) posted to `api_url`, with the
//     token inside the envelope; every message element's "id" is an item, named
//     "Zimbra_Item_{id}.eml". Whatever the server returns in its one answer is the list.
//   - open_item: the raw MIME message from the REST interface, streamed as it arrives.
//   - upload_item: one raw MIME message added to the inbox through the REST interface.
//
// REST addresses lie under "{base}/home/~/INBOX", where the base is `api_url` without its
// "/service/soap" (or "/service/admin/soap") and trailing "/"; they carry the token in the cookie
// "ZM_AUTH_TOKEN". A token holding a byte that a cookie value may not carry (RFC 6265
// cookie-octet: a control byte, space, '"', ',', ';', '\' or a non-ASCII byte) could end that
// header, add a cookie or be read otherwise, so every operation refuses it before any request.
// The WorkloadFilter is carried but not read.
// Everything blocks the calling thread; the record is only read, so several threads may use it
// at once. Log target "zimbra_stream".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector.h"
#include "core/http_client.h"

namespace plumeroute {

class ZimbraStream final : public SourceConnector, public DestinationConnector {
 public:
  // `api_url` is the SOAP endpoint ("https://mail.example/service/soap"), `auth_token` the
  // Zimbra authentication token. The client is the engine's (build_http_client) or a test's own.
  ZimbraStream(HttpClient client, std::string api_url, std::string auth_token);

  // Errors: the refused token; the HTTP client's text; "Zimbra SearchRequest failed (HTTP
  // {status}): {body}". A fault answered with a 2xx status lists nothing; a malformed answer
  // lists the messages found before the fault, marked cut short with the fault (which is logged
  // too). `skip_folders` is ignored.
  [[nodiscard]] std::expected<Listing, std::string> list_items(const std::vector<std::string>& skip_folders) override;

  // Errors: the refused token; the HTTP client's text; "Zimbra REST Fetch failed: {status}"
  // (the body unread).
  [[nodiscard]] std::expected<std::unique_ptr<ByteStream>, std::string> open_item(const std::string& id) override;

  // Reads the whole stream first (its error ends the call before any request), then posts it as
  // message/rfc822. Returns "Zimbra_Success"; errors: the refused token, the stream's, the HTTP
  // client's, "Zimbra REST Upload failed: {status}" (the body unread). The conflict mode is
  // ignored; the item only names the log line.
  [[nodiscard]] std::expected<std::string, std::string> upload_item(const MigrationItem& item,
                                                                    std::unique_ptr<ByteStream> content,
                                                                    const std::string& conflict_mode) override;

  HttpClient client;
  std::string api_url;
  std::string auth_token;
  WorkloadFilter filter = WorkloadFilter::make_default();
};

// The REST base of a SOAP endpoint: every "/service/soap", then every "/service/admin/soap"
// removed, then every trailing "/".
[[nodiscard]] std::string zimbra_rest_base(std::string_view api_url);

}  // namespace plumeroute
