/*
 * Serves a fake Domino REST data API: every GET and POST goes to answer(), which first hands out
 * any scripted response, then checks the bearer token and splits the path into database and route
 * before it reads or adds documents. All state sits behind mutex_, which the methods a test calls
 * take too, so a test can seed and read databases while the server thread answers.
 */
#include "fakes/fake_domino.h"

#include <charconv>

#include <fmt/format.h>

namespace plumeroute::fakes {
namespace {

FakeResponse error(int status, std::string message) {
  // Uses ordered_json so the error body lists "status" before "message".
  return FakeResponse::json(status, nlohmann::ordered_json{{"status", status}, {"message", std::move(message)}}.dump());
}

}  // namespace

FakeDomino::FakeDomino(std::string token) : token_(std::move(token)) {
  server_.on("GET", "/*", [this](const RecordedRequest& r) { return answer(r); });
  server_.on("POST", "/*", [this](const RecordedRequest& r) { return answer(r); });
}

void FakeDomino::add_database(const std::string& database) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty list only when the name is new; an existing database keeps its
  // documents.
  databases_[database];
}

std::string FakeDomino::add_document(const std::string& database, json document, std::string unid) {
  std::lock_guard lock(mutex_);
  // A generated unid is the counter as 32 upper-case hex digits, zero-padded, so the first is 31
  // zeros followed by "1". A unid the caller passes is kept as given, with no check against
  // earlier ones.
  if (unid.empty()) unid = fmt::format("{:032X}", next_unid_++);
  document["@unid"] = unid;
  if (!document.contains("@form")) document["@form"] = "Memo";
  databases_[database].push_back(std::move(document));
  return unid;
}

std::vector<FakeDomino::json> FakeDomino::documents(const std::string& database) const {
  std::lock_guard lock(mutex_);
  const auto it = databases_.find(database);
  return it == databases_.end() ? std::vector<json>{} : it->second;
}

void FakeDomino::script(std::string method, std::string path_suffix, std::vector<FakeResponse> responses) {
  std::lock_guard lock(mutex_);
  for (auto& response : responses) scripted_.push_back({method, path_suffix, std::move(response)});
}

FakeResponse FakeDomino::answer(const RecordedRequest& request) {
  const std::string path = request.decoded_path();
  std::unique_lock lock(mutex_);
  // Scripted answers are matched before the token check, so they answer even requests without a
  // valid token. The search runs in queue order, and each entry is used once.
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (it->method == request.method && path.ends_with(it->path_suffix)) {
      FakeResponse response = std::move(it->response);
      scripted_.erase(it);
      return response;
    }
  }

  if (request.header("Authorization") != "Bearer " + token_) return error(401, "Invalid bearer token");

  // "/{database}/api/data/{rest}", the database possibly holding "/" itself.
  const auto api = path.find("/api/data/");
  if (!path.starts_with('/') || api == std::string::npos) return error(404, "Not found");
  // The database is everything between the leading "/" and "/api/data/" (10 characters). For
  // example, "/mail/ann.nsf/api/data/documents" gives database "mail/ann.nsf" and rest
  // "documents".
  const std::string database = path.substr(1, api - 1);
  const std::string rest = path.substr(api + 10);
  const auto db = databases_.find(database);
  if (db == databases_.end()) return error(404, "Database " + database + " not found");
  auto& documents = db->second;

  if (request.method == "GET" && rest == "collections/name/($All)") {
    std::size_t count = 10;
    if (const auto text = request.query_param("count")) {
      // The whole text must parse as a number from 1 to 1000: "20x", "-1", "0" and "1001" all give
      // 400.
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), count);
      if (ec != std::errc{} || end != text->data() + text->size() || count < 1 || count > 1000) {
        return error(400, "Invalid count");
      }
    }
    json entries = json::array();
    for (std::size_t i = 0; i < documents.size() && i < count; ++i) {
      // @noteid is the document's 1-based position in the view, not a stored value.
      entries.push_back({{"@unid", documents[i]["@unid"]}, {"@noteid", i + 1}, {"@form", documents[i]["@form"]}});
    }
    return FakeResponse::json(200, entries.dump());
  }
  if (request.method == "GET" && rest.starts_with("documents/unid/")) {
    const std::string unid = rest.substr(15);
    for (const auto& document : documents) {
      if (document["@unid"] == unid) return FakeResponse::json(200, document.dump());
    }
    return error(404, "Document " + unid + " not found");
  }
  if (request.method == "POST" && rest == "documents") {
    const auto form = request.query_param("form");
    if (!form || form->empty()) return error(400, "A form is required");
    const auto type = request.header("Content-Type").value_or("");
    if (type != "application/json" && !type.starts_with("application/json;")) return error(415, "Unsupported media type");
    json document = json::parse(request.body, nullptr, false);
    if (!document.is_object()) return error(400, "The body is not a JSON object");
    // add_document takes mutex_ itself, and std::mutex is not recursive, so the lock must be
    // released first. Nothing guarded is read between the unlock and that call.
    lock.unlock();
    document["@form"] = *form;
    const std::string unid = add_document(database, document);
    document["@unid"] = unid;
    return FakeResponse::json(200, document.dump());
  }
  return error(404, "Not found");
}

}  // namespace plumeroute::fakes
