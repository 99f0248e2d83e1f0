#pragma once
// Fakes of the two SOAP services that validation and the user directory talk to, each on its own
// FakeHttpServer, checking what a real server checks before it answers.
//
// FakeEws: HTTP Basic authentication (401 with no body when wrong), the SOAP 1.1 content type,
// and the operation in the body. It knows ResolveNames (answered with its mailboxes); any other
// operation is answered as Exchange answers a request its schema does not know: 500 and a
// SOAP fault.
//
// FakeZimbra: SOAP 1.2 ("application/soap+xml"). AuthRequest checks the account and password
// (entities decoded) and answers an auth token, or HTTP 500 with a soap:Fault "authentication
// failed for [name]"; SearchGalRequest answers its GAL entries.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/http_fake.h"

namespace plumeroute::fakes {

struct FakeMailbox {
  std::string name;   // empty: no <t:Name> element
  std::string email;
};

class FakeEws {
 public:
  FakeEws(std::string admin, std::string password, std::string path = "/EWS/Exchange.asmx");
  // The endpoint's URL.
  [[nodiscard]] std::string url() const { return server_.base_url() + path_; }
  [[nodiscard]] FakeHttpServer& server() { return server_; }
  void set_mailboxes(std::vector<FakeMailbox> mailboxes);

 private:
  FakeResponse answer(const RecordedRequest& request);

  std::string admin_, password_, path_;
  std::mutex mutex_;
  std::vector<FakeMailbox> mailboxes_;
  FakeHttpServer server_;
};

struct FakeGalEntry {
  std::string email;
  std::string full_name;  // empty: no fullName attribute
};

class FakeZimbra {
 public:
  FakeZimbra();
  // The SOAP endpoint's URL ("/service/soap").
  [[nodiscard]] std::string url() const { return server_.base_url() + "/service/soap"; }
  [[nodiscard]] FakeHttpServer& server() { return server_; }
  void add_account(std::string name, std::string password);
  // `attribute` is the attribute name the <a> elements carry ("n" is what Zimbra itself sends).
  void set_gal(std::vector<FakeGalEntry> entries, std::string attribute = "name");

 private:
  FakeResponse answer(const RecordedRequest& request);

  std::mutex mutex_;
  std::map<std::string, std::string> accounts_;
  std::vector<FakeGalEntry> gal_;
  std::string attribute_ = "name";
  FakeHttpServer server_;
};

}  // namespace plumeroute::fakes
