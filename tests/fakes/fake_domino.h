#pragma once
// A fake HCL Domino server: the REST data API of its databases, on a FakeHttpServer.
//
//   GET  /{database}/api/data/collections/name/($All)?count={n}  the view's first n entries (n
//        from 1 to 1000, 10 when absent), a JSON array of {"@unid", "@noteid", "@form"}
//   GET  /{database}/api/data/documents/unid/{unid}              the document's JSON, or 404
//   POST /{database}/api/data/documents?form={form}              a new document from a JSON
//        object (application/json); answered 200 with the stored document, its "@unid" and
//        "@form" set; a body that is not a JSON object is 400
//
// Every request needs "Authorization: Bearer {token}" with the server's token (401 otherwise);
// an unknown database is 404. Errors are JSON {"status", "message"}. Tests can script the next
// answers of a route with script(), and read everything received through server().

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_fake.h"

namespace plumeroute::fakes {

class FakeDomino {
 public:
  using json = nlohmann::ordered_json;

  explicit FakeDomino(std::string token);

  // The server's base address (what the connector's `server` holds), without a trailing "/".
  [[nodiscard]] std::string url() const { return server_.base_url(); }
  [[nodiscard]] FakeHttpServer& server() { return server_; }

  // Creates the database (empty) when it does not exist.
  void add_database(const std::string& database);
  // Adds a document; returns its unid (the given one, or a new one when `unid` is empty).
  std::string add_document(const std::string& database, json document, std::string unid = {});
  // The documents of a database in view order, each with "@unid" and "@form".
  [[nodiscard]] std::vector<json> documents(const std::string& database) const;

  // The next `responses.size()` requests with this method whose decoded path ends with
  // `path_suffix` get these answers instead of the normal ones.
  void script(std::string method, std::string path_suffix, std::vector<FakeResponse> responses);

 private:
  FakeResponse answer(const RecordedRequest& request);

  struct Scripted {
    std::string method;
    std::string path_suffix;
    FakeResponse response;
  };

  std::string token_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<json>> databases_;
  std::vector<Scripted> scripted_;
  std::size_t next_unid_ = 1;
  FakeHttpServer server_;
};

}  // namespace plumeroute::fakes
