#pragma once
// The HCL Domino connector: one database through the server's REST data API, authorised with a
// bearer token. Source and destination alike:
//
//   - list_items: the documents of the database's "($All)" view (one page of at most 100
//     entries); each document's "@unid" is the item id, its name "Notes_Doc_{unid}.json".
//   - open_item: one document as JSON, streamed as the server sends it.
//   - upload_item: one new document with the form "Memo"; the content is posted unchanged with
//     the JSON content type (it is neither parsed nor validated) and the server decides.
//
// Addresses: "{server without trailing /}/{database}/api/data/..."; every request carries
// "Authorization: Bearer {token}". The WorkloadFilter is carried but not read. Everything blocks
// the calling thread; the record is only read, so several threads may use it at once. Log
// target "notes_stream".

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "core/http_client.h"

namespace plumeroute {

class NotesStream final : public SourceConnector, public DestinationConnector {
 public:
  // `server` is the server's base address, `database` the database path ("mail.nsf"), `token`
  // the bearer token. The client is the engine's (build_http_client) or a test's own.
  NotesStream(HttpClient client, std::string server, std::string database, std::string token);

  // Errors: the HTTP client's text; "Domino REST API failed (HTTP {status}): {body}"; the
  // decoding error of an answer that is not JSON (a cut answer fails whole, never cut short). An
  // answer that is not an array lists nothing; entries without a text "@unid" are left out.
  // `skip_folders` is ignored.
  [[nodiscard]] std::expected<Listing, std::string> list_items(const std::vector<std::string>& skip_folders) override;

  // Errors: the HTTP client's text; "Domino Document fetch failed: {status}" (the body unread).
  [[nodiscard]] std::expected<std::unique_ptr<ByteStream>, std::string> open_item(const std::string& unid) override;

  // Reads the whole stream first (its error ends the call before any request), then posts it.
  // Returns "Domino_Success"; errors: the stream's, the HTTP client's,
  // "Domino REST API Upload failed (HTTP {status}): {body}". The conflict mode is ignored; the
  // item only names the log line.
  [[nodiscard]] std::expected<std::string, std::string> upload_item(const MigrationItem& item,
                                                                    std::unique_ptr<ByteStream> content,
                                                                    const std::string& conflict_mode) override;

  HttpClient client;
  std::string server;
  std::string database;
  std::string token;
  WorkloadFilter filter = WorkloadFilter::make_default();

 private:
  // "{server without trailing /}/{database}".
  [[nodiscard]] std::string base() const;
  [[nodiscard]] HttpRequest authorised(std::string method, std::string url) const;
};

}  // namespace plumeroute
