// The HCL Domino connector. Domino REST data API relied on: a view's entries as a JSON array of
// objects carrying "@unid" (GET .../api/data/collections/name/{view}?count={n}); one document as
// JSON (GET .../api/data/documents/unid/{unid}); a new document from a JSON body
// (POST .../api/data/documents?form={form}).

#include "connectors/notes_stream.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/helpers.h"
#include "core/log.h"

namespace plumeroute {

namespace {

constexpr std::string_view kTarget = "notes_stream";

// A document unid as one path segment: RFC 3986 "pchar" characters stay, every other byte is
// percent-encoded, so an id from the server cannot leave its segment ("/", "?", "#", "%").
// Domino unids (32 hexadecimal digits) are sent unchanged.
std::string segment(std::string_view value) { return percent_encode(value, "-._~!$&'()*+,;=:@"); }

}  // namespace

NotesStream::NotesStream(HttpClient client_, std::string server_, std::string database_, std::string token_)
    : client(std::move(client_)), server(std::move(server_)), database(std::move(database_)), token(std::move(token_)) {}

std::string NotesStream::base() const {
  std::string trimmed = server;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed + "/" + database;
}

// Every request of this connector is built here, so each carries the bearer token; the caller adds
// any body and content type.
HttpRequest NotesStream::authorised(std::string method, std::string url) const {
  HttpRequest request{.method = std::move(method), .url = std::move(url)};
  request.bearer(token);
  return request;
}

std::expected<Listing, std::string> NotesStream::list_items(const std::vector<std::string>&) {
  log_info(kTarget, fmt::format("Fetching real Domino REST API items from {}/{}", server, database));
  // One request with a fixed view and count and no paging, so the listing holds only what this one
  // answer returns.
  auto answer = client.send(authorised("GET", base() + "/api/data/collections/name/($All)?count=100"));
  if (!answer) return std::unexpected(answer.error().message);
  // A non-2xx answer fails the whole listing, and its body text (empty when it cannot be read)
  // goes into the error.
  if (!answer->is_success()) {
    return std::unexpected(
        fmt::format("Domino REST API failed (HTTP {}): {}", status_text(answer->status), answer->text_or_empty()));
  }
  // The body must decode and parse as JSON in full; a malformed or truncated answer fails instead
  // of giving a partial listing.
  auto body = answer->text();
  if (!body) return std::unexpected("error decoding response body: " + body.error().message);
  nlohmann::json entries;
  try {
    entries = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("error decoding response body: ") + e.what());
  }

  Listing listing;
  auto& items = listing.items;
  // Valid JSON that is not an array, such as an object, gives an empty listing rather than an
  // error.
  if (!entries.is_array()) return listing;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto unid = entry.find("@unid");
    if (unid == entry.end() || !unid->is_string()) continue;
    // The unid is kept raw as the id and put into the name as is; for example unid "A1B2" gives
    // the name "Notes_Doc_A1B2.json", with no further item data.
    const auto& id = unid->get_ref<const std::string&>();
    items.push_back(MigrationItem{fmt::format("Notes_Doc_{}.json", id), id, {}});
  }
  return listing;
}

std::expected<std::unique_ptr<ByteStream>, std::string> NotesStream::open_item(const std::string& unid) {
  log_info(kTarget, fmt::format("Streaming Domino Document via REST API (UNID: {})", unid));
  auto request = authorised("GET", base() + "/api/data/documents/unid/" + segment(unid));
  // The body is not buffered: the returned stream reads it from the connection as the caller pulls
  // chunks.
  request.options.stream_response = true;
  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  // On a non-2xx answer the streamed body is never read and is dropped with the answer.
  if (!answer->is_success()) return std::unexpected(fmt::format("Domino Document fetch failed: {}", status_text(answer->status)));
  return make_http_body_stream(std::move(answer->body_stream));
}

std::expected<std::string, std::string> NotesStream::upload_item(const MigrationItem& item,
                                                                 std::unique_ptr<ByteStream> content,
                                                                 const std::string& /*conflict_mode*/) {
  log_info(kTarget, fmt::format("Uploading to Domino via REST API for {}", item.name));
  if (!content) return std::unexpected(std::string("No content stream"));
  // The whole document is held in memory, and the source stream is released before the POST is
  // sent.
  auto document = read_all(*content);
  content.reset();
  if (!document) return std::unexpected(std::move(document.error()));

  // Every upload is created with the form "Memo", whatever the item is.
  auto request = authorised("POST", base() + "/api/data/documents?form=Memo");
  request.header("Content-Type", "application/json");
  request.body = std::move(*document);
  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) {
    return std::unexpected(fmt::format("Domino REST API Upload failed (HTTP {}): {}", status_text(answer->status),
                                       answer->text_or_empty()));
  }
  return std::string("Domino_Success");
}

}  // namespace plumeroute
