#pragma once
// Fakes of the two SOAP services that validation, the user directory and the connectors talk to,
// each on its own FakeHttpServer, checking what a real server checks before it answers.
//
// FakeEws: HTTP Basic authentication (401 with no body when wrong, before any SOAP processing),
// the SOAP 1.1 content type, and the operation in the body. It knows ResolveNames (answered with
// its mailboxes) and, on the signed-in account's inbox, FindItem, GetItem and CreateItem, each
// only in the exact envelope the connector sends (elements, attributes and their order; white
// space between elements is free). Any other operation or envelope is answered as Exchange
// answers a request its schema does not take: 500 and a SOAP fault. A GetItem of an unknown id
// is answered 200 with ResponseClass "Error" (ErrorItemNotFound), as Exchange does.
//
// FakeZimbra: SOAP 1.2 ("application/soap+xml", parameters allowed). AuthRequest checks the
// account and password (entities decoded) and answers an auth token, or HTTP 500 with a
// soap:Fault "authentication failed for [name]"; SearchGalRequest answers its GAL entries.
// SearchRequest needs a known token in the header's <context xmlns="urn:zimbra"><authToken>
// (entities decoded; HTTP 500 and a service.AUTH_REQUIRED fault otherwise) and answers the
// messages of that token's inbox for the query "in:inbox" and types "message", at most 10 (the
// server's default limit) with more="1" when there are more; set_search_fault breaks that answer.
// The REST interface, authorised by the cookie ZM_AUTH_TOKEN (401 otherwise): GET
// /home/~/INBOX/{id}?fmt=raw answers the raw message (message/rfc822) or 404; POST
// /home/~/INBOX?fmt=raw with a message/rfc822 body adds it to the inbox under a new id (400 for
// an empty body, 415 for another type).

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_fake.h"

namespace plumeroute::fakes {

struct FakeMailbox {
  std::string name;   // empty: no <t:Name> element
  std::string email;
};

// One message of the fake inbox.
struct FakeEwsItem {
  std::string id;    // the EWS item id (base64-like text; may hold any character)
  std::string mime;  // the whole MIME message
};

// How a listing answer goes wrong after some of its items, as a broken or hostile server's does.
struct FakeListingFault {
  enum class Kind {
    cut,   // the XML breaks off inside the next item's element (the HTTP transfer is complete)
    deep,  // the items after these lie inside kDepth nested elements (the XML is well-formed)
  };
  static constexpr std::size_t kDepth = 10'000;
  Kind kind = Kind::cut;
  std::size_t after_items = 0;
};

// How the fake writes its answers, to reproduce what servers send.
struct FakeEwsAnswerStyle {
  // FindItem: the ItemId element's name ("t:ItemId"; "ItemId" for a bare one under a default
  // namespace).
  std::string item_id_element = "t:ItemId";
  // FindItem: how the answer goes wrong; none: a sound answer.
  std::optional<FakeListingFault> listing_fault;
  // GetItem: the MimeContent start tag.
  std::string mime_start_tag = R"(<t:MimeContent CharacterSet="UTF-8">)";
  // GetItem: the base64 text broken into lines of this length with CRLF; 0: one line.
  std::size_t mime_line_length = 0;
  // GetItem: markup written right before the MimeContent element (a comment, say).
  std::string before_mime;
};

class FakeEws {
 public:
  FakeEws(std::string admin, std::string password, std::string path = "/EWS/Exchange.asmx");
  // The endpoint's URL.
  [[nodiscard]] std::string url() const { return server_.base_url() + path_; }
  [[nodiscard]] FakeHttpServer& server() { return server_; }
  void set_mailboxes(std::vector<FakeMailbox> mailboxes);

  // The inbox, in FindItem order. CreateItem appends to it with ids "created-{n}".
  void add_item(FakeEwsItem item);
  [[nodiscard]] std::vector<FakeEwsItem> inbox() const;
  void set_answer_style(FakeEwsAnswerStyle style);
  // The next answers to `operation` ("FindItem", "GetItem", "CreateItem") once its envelope has
  // been checked, in turn, instead of the inbox's; then the inbox answers again.
  void script(std::string operation, std::vector<FakeResponse> responses);

  // A 200 answer of `operation` with one ResponseMessage of class "Error".
  [[nodiscard]] static FakeResponse error_answer(std::string_view operation, std::string_view code,
                                                 std::string_view message_text);
  // A 500 SOAP fault, as for a request that fails schema validation.
  [[nodiscard]] static FakeResponse soap_fault(std::string_view text);
  // The answer with its body written in pieces of `size` bytes, each sent on its own.
  [[nodiscard]] static FakeResponse in_pieces(FakeResponse answer, std::size_t size);

 private:
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse find_items();
  FakeResponse get_item(const std::string& id);
  FakeResponse create_item(const std::string& mime_base64);

  std::string admin_, password_, path_;
  mutable std::mutex mutex_;
  std::vector<FakeMailbox> mailboxes_;
  std::vector<FakeEwsItem> inbox_;
  std::size_t created_ = 0;
  FakeEwsAnswerStyle style_;
  std::map<std::string, std::deque<FakeResponse>> scripted_;
  FakeHttpServer server_;
};

struct FakeGalEntry {
  std::string email;
  std::string full_name;  // empty: no fullName attribute
};

struct FakeZimbraMessage {
  std::string id;    // empty: the server assigns one
  std::string mime;  // the raw message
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

  // A mailbox whose authentication token is `token`, its inbox holding `messages`.
  void add_mailbox(std::string token, std::vector<FakeZimbraMessage> messages = {});
  // The inbox of the mailbox with this token, in the order the messages arrived.
  [[nodiscard]] std::vector<FakeZimbraMessage> inbox(const std::string& token) const;
  // The next `responses.size()` requests with this method whose raw path starts with
  // `path_prefix` get these answers instead of the normal ones.
  void script(std::string method, std::string path_prefix, std::vector<FakeResponse> responses);
  // How the SearchResponse goes wrong from now on; none: a sound answer.
  void set_search_fault(std::optional<FakeListingFault> fault);

 private:
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse search(const std::string& body);
  FakeResponse rest(const RecordedRequest& request);
  std::optional<FakeResponse> scripted(const RecordedRequest& request);

  struct Scripted {
    std::string method;
    std::string path_prefix;
    FakeResponse response;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::string> accounts_;
  std::vector<FakeGalEntry> gal_;
  std::string attribute_ = "name";
  std::map<std::string, std::vector<FakeZimbraMessage>> mailboxes_;
  std::vector<Scripted> scripted_;
  std::optional<FakeListingFault> search_fault_;
  int next_id_ = 257;
  FakeHttpServer server_;
};

}  // namespace plumeroute::fakes
