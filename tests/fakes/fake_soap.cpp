/*
 * Fakes of an EWS server and a Zimbra server, each registering handlers on its own FakeHttpServer
 * that build every answer as literal XML text. An EWS request passes through checks in order:
 * Basic credentials, exact content type, SOAP 1.1 head, then ResolveNames or an exact envelope
 * match. After that, a queued scripted answer is used if one exists; otherwise the answer comes
 * from the inbox. Zimbra requests go to scripted answers first, then SOAP 1.2 routing or the REST
 * handler. Setters and handlers share each fake's mutex_, and the private answer builders expect
 * it to be held already.
 */
#include "fakes/fake_soap.h"

#include <algorithm>

#include "core/base64.h"

namespace plumeroute::fakes {
namespace {

// The SOAP 1.1 namespace; the request check, every EWS answer and every EWS fault use it.
constexpr std::string_view kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoap12 = "http://www.w3.org/2003/05/soap-envelope";

// The text between `open` and `close`, or nothing.
std::optional<std::string> between(std::string_view text, std::string_view open, std::string_view close) {
  // Only the first `open` and the first `close` after it count: between("<a>x</a><a>y</a>", "<a>",
  // "</a>") gives "x".
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = text.find(close, at + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at + open.size(), end - at - open.size()));
}

// Decodes only the five predefined entities; any other `&` sequence, numeric references included,
// yields the "<bad entity>" sentinel that callers compare against.
std::string xml_unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      static const std::pair<std::string_view, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool matched = false;
      for (const auto& [entity, c] : entities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          // The loop's own ++i adds the last step, so "&amp;" (5 characters) advances i by 4 here.
          i += entity.size() - 1;
          matched = true;
          break;
        }
      }
      if (!matched) return "<bad entity>";
    } else if (text[i] == '<') {
      return "<raw markup>";  // unescaped markup inside a value: the request is malformed
    } else {
      out += text[i];
    }
  }
  return out;
}

// The reverse of xml_unescape for written values; apostrophes stay as they are, and every
// attribute this code writes is double-quoted.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// A 500 with fault code a:ErrorSchemaValidation, the answer for any envelope the EWS fake refuses.
FakeResponse soap11_fault(std::string_view text) {
  auto response = FakeResponse::text(
      500, "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" + std::string(kSoap11) +
               "\"><s:Body><s:Fault><faultcode>a:ErrorSchemaValidation</faultcode><faultstring>" + escape(text) +
               "</faultstring></s:Fault></s:Body></s:Envelope>");
  response.content_type = "text/xml; charset=utf-8";
  return response;
}

// The envelope with the white space between elements removed (the only freedom a request has).
std::string without_white_space_between_elements(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '>') {
      out += '>';
      size_t j = i + 1;
      while (j < body.size() && (body[j] == ' ' || body[j] == '\n' || body[j] == '\r' || body[j] == '\t')) ++j;
      if (j < body.size() && body[j] == '<') {
        i = j;
        continue;
      }
      ++i;
      continue;
    }
    out += body[i++];
  }
  return out;
}

// What lies between `prefix` and `suffix` when the text is exactly that; nothing otherwise.
std::optional<std::string_view> hole(std::string_view text, std::string_view prefix, std::string_view suffix) {
  // The size check stops prefix and suffix from overlapping; hole("<a></a>", "<a>", "</a>") gives
  // an empty view. The result points into `text`, which must outlive it.
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// The exact envelope head the connector sends, compared byte for byte after white space between
// elements is removed, so attribute order and quoting must match.
constexpr std::string_view kEwsFrameOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
    "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header>"
    "<t:RequestServerVersion Version=\"Exchange2013\"/></soap:Header><soap:Body>";
constexpr std::string_view kEwsFrameClose = "</soap:Body></soap:Envelope>";
// The whole FindItem operation, accepted only by equality.
constexpr std::string_view kFindItem =
    "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
    "<t:FieldURI FieldURI=\"item:Subject\"/></t:AdditionalProperties></m:ItemShape><m:ParentFolderIds>"
    "<t:DistinguishedFolderId Id=\"inbox\"/></m:ParentFolderIds></m:FindItem>";
// GetItem split around the ItemId's Id value; what lies between open and close is the requested
// id.
constexpr std::string_view kGetItemOpen =
    "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>true</t:IncludeMimeContent>"
    "</m:ItemShape><m:ItemIds><t:ItemId Id=\"";
constexpr std::string_view kGetItemClose = "\"/></m:ItemIds></m:GetItem>";
// CreateItem split around the base64 MIME text inside MimeContent.
constexpr std::string_view kCreateItemOpen =
    "<m:CreateItem MessageDisposition=\"SaveOnly\"><m:SavedItemFolderId><t:DistinguishedFolderId Id=\"inbox\"/>"
    "</m:SavedItemFolderId><m:Items><t:Message><t:MimeContent CharacterSet=\"UTF-8\">";
constexpr std::string_view kCreateItemClose = "</t:MimeContent></t:Message></m:Items></m:CreateItem>";

// A 200 answer of `operation` around its response message(s).
FakeResponse ews_answer(std::string_view operation, std::string_view messages) {
  auto response = FakeResponse::text(
      200, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope xmlns:s=\"" + std::string(kSoap11) +
               "\"><s:Header><h:ServerVersionInfo MajorVersion=\"15\" MinorVersion=\"1\" "
               "xmlns:h=\"http://schemas.microsoft.com/exchange/services/2006/types\"/></s:Header><s:Body>"
               "<m:" + std::string(operation) + "Response "
               "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
               "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>" +
               std::string(messages) + "</m:ResponseMessages></m:" + std::string(operation) +
               "Response></s:Body></s:Envelope>");
  response.content_type = "text/xml; charset=utf-8";
  return response;
}

// What buries a listing's later items under a deep fault: kDepth start tags, or as many end tags.
std::string nesting(bool open) {
  std::string out;
  for (std::size_t i = 0; i < FakeListingFault::kDepth; ++i) out += open ? "<deep>" : "</deep>";
  return out;
}

// The status is passed through: Zimbra faults use 500, data answers 200.
FakeResponse soap12(int status, std::string body_xml) {
  auto response = FakeResponse::text(
      status, "<soap:Envelope xmlns:soap=\"" + std::string(kSoap12) + "\"><soap:Header><context xmlns=\"urn:zimbra\"/>"
                  "</soap:Header><soap:Body>" + body_xml + "</soap:Body></soap:Envelope>");
  response.content_type = "application/soap+xml; charset=utf-8";
  return response;
}

}  // namespace

FakeEws::FakeEws(std::string admin, std::string password, std::string path)
    : admin_(std::move(admin)), password_(std::move(password)), path_(std::move(path)) {
  // Only POST to path_ is routed here. The lambda captures this; server_ is the last member
  // declared, so it is destroyed before the state the handler reads.
  server_.on("POST", path_, [this](const RecordedRequest& r) { return answer(r); });
}

void FakeEws::set_mailboxes(std::vector<FakeMailbox> mailboxes) {
  // The same mutex the request handler takes, so tests may change the fake while requests are
  // answered.
  std::lock_guard lock(mutex_);
  mailboxes_ = std::move(mailboxes);
}

void FakeEws::add_item(FakeEwsItem item) {
  std::lock_guard lock(mutex_);
  inbox_.push_back(std::move(item));
}

std::vector<FakeEwsItem> FakeEws::inbox() const {
  std::lock_guard lock(mutex_);
  return inbox_;
}

void FakeEws::set_answer_style(FakeEwsAnswerStyle style) {
  std::lock_guard lock(mutex_);
  style_ = std::move(style);
}

// Appends to that operation's queue. Only "FindItem", "GetItem" and "CreateItem" are ever looked
// up by answer, so a queue under any other name is never consumed.
void FakeEws::script(std::string operation, std::vector<FakeResponse> responses) {
  std::lock_guard lock(mutex_);
  auto& queue = scripted_[std::move(operation)];
  queue.insert(queue.end(), responses.begin(), responses.end());
}

FakeResponse FakeEws::error_answer(std::string_view operation, std::string_view code, std::string_view message_text) {
  // For example, operation "GetItem" with code "ErrorItemNotFound" gives one
  // GetItemResponseMessage of class Error, wrapped in a 200.
  return ews_answer(operation, "<m:" + std::string(operation) + "ResponseMessage ResponseClass=\"Error\">"
                               "<m:MessageText>" + escape(message_text) + "</m:MessageText><m:ResponseCode>" +
                               std::string(code) + "</m:ResponseCode><m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>"
                               "</m:" + std::string(operation) + "ResponseMessage>");
}

FakeResponse FakeEws::soap_fault(std::string_view text) { return soap11_fault(text); }

// The body moves into the producer, which writes successive substrings; a 10-byte body in pieces
// of 4 goes out as 4, 4 and 2 bytes. It stops with false as soon as a write reports false.
FakeResponse FakeEws::in_pieces(FakeResponse answer, std::size_t size) {
  answer.produce_body = [body = std::move(answer.body), size](const FakeResponse::BodyWriter& write) {
    for (std::size_t at = 0; at < body.size(); at += size) {
      if (!write(std::string_view(body).substr(at, size))) return false;
    }
    return true;
  };
  // The bytes now live only in the producer.
  answer.body.clear();
  return answer;
}

// Runs under mutex_, taken by answer. TotalItemsInView counts the whole inbox even when a fault
// cuts the listing short.
FakeResponse FakeEws::find_items() {
  std::string messages = "<m:FindItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
                         "<m:RootFolder TotalItemsInView=\"" + std::to_string(inbox_.size()) +
                         "\" IncludesLastItemInRange=\"true\"><t:Items>";
  // An element name with no prefix gets the types namespace as its default namespace, keeping it
  // in the same namespace as t:ItemId.
  const bool bare = style_.item_id_element.find(':') == std::string::npos;
  const auto& fault = style_.listing_fault;
  for (size_t n = 0; n < inbox_.size(); ++n) {
    // The fault fires just before item n. An after_items at or beyond the inbox size never fires,
    // which gives a sound answer.
    if (fault && fault->after_items == n) {
      if (fault->kind == FakeListingFault::Kind::cut) {
        // The answer breaks off inside the next item's ItemId.
        auto response = ews_answer("FindItem", messages);
        // Drops everything from "</m:ResponseMessages>" on, including the closing tags of Items
        // and RootFolder. With after_items 2, two whole messages are followed by
        // "<t:Message><t:ItemI".
        response.body = response.body.substr(0, response.body.find("</m:ResponseMessages>")) + "<t:Message><t:ItemI";
        return response;
      }
      // Opens the nesting once; every later item lies inside it.
      messages += nesting(true);
    }
    // The ChangeKey ends with the item's index, so keys differ between items.
    messages += "<t:Message><" + style_.item_id_element +
                (bare ? " xmlns=\"http://schemas.microsoft.com/exchange/services/2006/types\"" : "") + " Id=\"" +
                escape(inbox_[n].id) + "\" ChangeKey=\"CQAAABYAAAC" + std::to_string(n) + "\"/><t:Subject>Message " +
                std::to_string(n) + "</t:Subject></t:Message>";
  }
  // Closes the nesting only in the case where the loop opened it, keeping the XML well-formed.
  if (fault && fault->kind == FakeListingFault::Kind::deep && fault->after_items < inbox_.size()) {
    messages += nesting(false);
  }
  messages += "</t:Items></m:RootFolder></m:FindItemResponseMessage>";
  return ews_answer("FindItem", messages);
}

// A linear search by exact id; when ids repeat, the first match answers. Runs under mutex_.
FakeResponse FakeEws::get_item(const std::string& id) {
  for (const auto& item : inbox_) {
    if (item.id != id) continue;
    std::string mime = base64_encode(item.mime);
    if (style_.mime_line_length > 0) {
      std::string broken;
      // Ten base64 characters with line length 4 become "abcd\r\nefgh\r\nij".
      for (size_t at = 0; at < mime.size(); at += style_.mime_line_length) {
        if (at > 0) broken += "\r\n";
        broken += mime.substr(at, style_.mime_line_length);
      }
      mime = std::move(broken);
    }
    // before_mime and mime_start_tag go in unescaped, so a style can inject comments or
    // differently written tags.
    return ews_answer("GetItem", "<m:GetItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError"
                                 "</m:ResponseCode><m:Items><t:Message>" + style_.before_mime + style_.mime_start_tag + mime +
                                 "</t:MimeContent><t:ItemId Id=\"" + escape(item.id) +
                                 "\" ChangeKey=\"CQAAABYAAAC\"/></t:Message></m:Items></m:GetItemResponseMessage>");
  }
  // An unknown id is an EWS-level error inside a 200, not a SOAP fault.
  return error_answer("GetItem", "ErrorItemNotFound", "The specified object was not found in the store.");
}

// Runs under mutex_. Invalid base64 stores nothing and leaves created_ unchanged. The
// pre-increment makes the first id "created-1".
FakeResponse FakeEws::create_item(const std::string& mime_base64) {
  const auto mime = base64_decode(mime_base64);
  if (!mime) return soap11_fault("The request failed schema validation: MimeContent is not base64.");
  const std::string id = "created-" + std::to_string(++created_);
  inbox_.push_back({id, *mime});
  return ews_answer("CreateItem", "<m:CreateItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError"
                                  "</m:ResponseCode><m:Items/></m:CreateItemResponseMessage>");
}

FakeResponse FakeEws::answer(const RecordedRequest& request) {
  // Checked before anything else, so wrong credentials get an empty 401 whatever the body holds.
  if (request.header("Authorization") != "Basic " + base64_encode(admin_ + ":" + password_)) {
    return FakeResponse::text(401, "");
  }
  // An exact comparison: "text/xml;charset=utf-8" without the space gets 415.
  if (request.header("Content-Type") != "text/xml; charset=utf-8") return FakeResponse::text(415, "");
  const std::string& body = request.body;
  if (!body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>") ||
      body.find("xmlns:soap=\"" + std::string(kSoap11) + "\"") == std::string::npos) {
    return soap11_fault("The request is not a SOAP 1.1 envelope.");
  }
  // Only the entry "@" is answered, and it lists every mailbox. Any other ResolveNames body fails
  // the exact envelope match below and gets a fault.
  if (body.find("<m:ResolveNames ReturnFullContactData=\"true\">") != std::string::npos &&
      between(body, "<m:UnresolvedEntry>", "</m:UnresolvedEntry>") == "@") {
    std::lock_guard lock(mutex_);
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" + std::string(kSoap11) +
                      "\"><s:Body><m:ResolveNamesResponse><m:ResponseMessages><m:ResolveNamesResponseMessage "
                      "ResponseClass=\"Success\"><m:ResolutionSet>";
    // Mailboxes come in set_mailboxes order; with none, the ResolutionSet is empty. ResolveNames
    // never consumes scripted answers.
    for (const auto& box : mailboxes_) {
      xml += "<t:Resolution><t:Mailbox>";
      if (!box.name.empty()) xml += "<t:Name>" + escape(box.name) + "</t:Name>";
      xml += "<t:EmailAddress>" + escape(box.email) + "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType>"
             "<t:MailboxType>Mailbox</t:MailboxType></t:Mailbox></t:Resolution>";
    }
    xml += "</m:ResolutionSet></m:ResolveNamesResponseMessage></m:ResponseMessages></m:ResolveNamesResponse>"
           "</s:Body></s:Envelope>";
    auto response = FakeResponse::text(200, std::move(xml));
    response.content_type = "text/xml; charset=utf-8";
    return response;
  }

  // After compaction, the whole body must be exactly frame head, one known operation and frame
  // close.
  const std::string compact = without_white_space_between_elements(body);
  const auto operation = hole(compact, kEwsFrameOpen, kEwsFrameClose);
  if (!operation) return soap11_fault("The request failed schema validation.");
  std::string name;
  std::optional<std::string> get_id;
  std::optional<std::string> create_mime;
  if (*operation == kFindItem) {
    name = "FindItem";
  } else if (const auto id = hole(*operation, kGetItemOpen, kGetItemClose);
             id && id->find('"') == std::string_view::npos) {
    name = "GetItem";
    get_id = xml_unescape(*id);
    if (*get_id == "<bad entity>" || *get_id == "<raw markup>") return soap11_fault("The request failed schema validation.");
  } else if (const auto mime = hole(*operation, kCreateItemOpen, kCreateItemClose);
             mime && mime->find('<') == std::string_view::npos) {
    name = "CreateItem";
    create_mime = std::string(*mime);
  } else {
    return soap11_fault("The request failed schema validation.");
  }

  // Held through the inbox answer; find_items, get_item and create_item do not lock themselves.
  std::lock_guard lock(mutex_);
  // A scripted answer replaces the inbox answer only after the envelope has passed every check
  // above; an empty queue falls through.
  if (auto scripted = scripted_.find(name); scripted != scripted_.end() && !scripted->second.empty()) {
    FakeResponse response = std::move(scripted->second.front());
    scripted->second.pop_front();
    return response;
  }
  // get_id is set only for GetItem and create_mime only for CreateItem; otherwise the operation is
  // FindItem.
  if (get_id) return get_item(*get_id);
  if (create_mime) return create_item(*create_mime);
  return find_items();
}

FakeZimbra::FakeZimbra() {
  // One SOAP endpoint, plus the REST handler for both GET and POST under /home/.
  server_.on("POST", "/service/soap", [this](const RecordedRequest& r) { return answer(r); });
  server_.on("GET", "/home/*", [this](const RecordedRequest& r) { return rest(r); });
  server_.on("POST", "/home/*", [this](const RecordedRequest& r) { return rest(r); });
}

// Calling again with the same token appends to that inbox. Messages without an id take next_id_
// (from 257). Given ids are not checked against generated ones.
void FakeZimbra::add_mailbox(std::string token, std::vector<FakeZimbraMessage> messages) {
  std::lock_guard lock(mutex_);
  auto& inbox = mailboxes_[std::move(token)];
  for (auto& message : messages) {
    if (message.id.empty()) message.id = std::to_string(next_id_++);
    inbox.push_back(std::move(message));
  }
}

std::vector<FakeZimbraMessage> FakeZimbra::inbox(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = mailboxes_.find(token);
  // An unknown token yields an empty list, not an error.
  return it == mailboxes_.end() ? std::vector<FakeZimbraMessage>{} : it->second;
}

void FakeZimbra::script(std::string method, std::string path_prefix, std::vector<FakeResponse> responses) {
  std::lock_guard lock(mutex_);
  // Each response becomes its own entry with the same method and prefix, consumed in order.
  for (auto& response : responses) scripted_.push_back({method, path_prefix, std::move(response)});
}

void FakeZimbra::set_search_fault(std::optional<FakeListingFault> fault) {
  std::lock_guard lock(mutex_);
  search_fault_ = fault;
}

// The first matching entry in insertion order is removed; entries for other methods or prefixes
// keep their place. The lock is released on return, and callers lock again.
std::optional<FakeResponse> FakeZimbra::scripted(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (it->method == request.method && request.path.starts_with(it->path_prefix)) {
      FakeResponse response = std::move(it->response);
      scripted_.erase(it);
      return response;
    }
  }
  return std::nullopt;
}

// Runs under mutex_, taken by answer. The token is looked up only inside the urn:zimbra context
// element, after entity decoding.
FakeResponse FakeZimbra::search(const std::string& body) {
  const auto context = between(body, "<context xmlns=\"urn:zimbra\">", "</context>");
  const auto token = context ? between(*context, "<authToken>", "</authToken>") : std::nullopt;
  const auto inbox = token ? mailboxes_.find(xml_unescape(*token)) : mailboxes_.end();
  if (inbox == mailboxes_.end()) {
    return soap12(500, "<soap:Fault><soap:Code><soap:Value>soap:Sender</soap:Value></soap:Code><soap:Reason>"
                       "<soap:Text>no valid authtoken present</soap:Text></soap:Reason><soap:Detail>"
                       "<Error xmlns=\"urn:zimbra\"><Code>service.AUTH_REQUIRED</Code></Error></soap:Detail>"
                       "</soap:Fault>");
  }
  // Needs this exact start tag and query; a different attribute order or query gets "unsupported
  // search".
  if (body.find("<SearchRequest xmlns=\"urn:zimbraMail\" types=\"message\">") == std::string::npos ||
      between(body, "<query>", "</query>") != "in:inbox") {
    return soap12(500, "<soap:Fault><soap:Reason><soap:Text>unsupported search</soap:Text></soap:Reason></soap:Fault>");
  }
  // With 12 messages, more="1" and only the first 10 are listed.
  constexpr std::size_t limit = 10;
  const auto& messages = inbox->second;
  std::string xml = "<SearchResponse xmlns=\"urn:zimbraMail\" sortBy=\"dateDesc\" offset=\"0\" more=\"" +
                    std::string(messages.size() > limit ? "1" : "0") + "\">";
  const std::size_t listed = std::min(messages.size(), limit);
  const auto& fault = search_fault_;
  for (std::size_t i = 0; i < listed; ++i) {
    // Only indexes below `listed` can fire: with 12 messages, an after_items of 10 gives a sound
    // answer.
    if (fault && fault->after_items == i) {
      if (fault->kind == FakeListingFault::Kind::cut) {
        // The answer breaks off inside the next message element's start tag.
        auto response = soap12(200, xml + "<m id=\"" + escape(messages[i].id));
        // Cuts the envelope at "</soap:Body>", dropping all closing tags, so the body ends mid
        // start tag, e.g. with <m id="300.
        response.body.resize(response.body.rfind("</soap:Body>"));
        return response;
      }
      xml += nesting(true);
    }
    // s is the MIME size in bytes; l and f are constant, and the subject is built from the id.
    xml += "<m id=\"" + escape(messages[i].id) + "\" l=\"2\" f=\"u\" s=\"" + std::to_string(messages[i].mime.size()) +
           "\"><e t=\"f\" a=\"sender@z.example\"/><su>Message " + escape(messages[i].id) + "</su></m>";
  }
  // Closes the nesting only when the loop opened it.
  if (fault && fault->kind == FakeListingFault::Kind::deep && fault->after_items < listed) xml += nesting(false);
  return soap12(200, xml + "</SearchResponse>");
}

FakeResponse FakeZimbra::rest(const RecordedRequest& request) {
  // Scripted answers come before authentication, so they are returned without a cookie.
  if (auto answer = scripted(request)) return *answer;
  std::string token;
  if (const auto cookies = request.header("Cookie")) {
    std::string_view rest = *cookies;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      std::string_view cookie = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
      while (cookie.starts_with(' ')) cookie.remove_prefix(1);
      // 14 is the length of "ZM_AUTH_TOKEN=". From "a=1; ZM_AUTH_TOKEN=t1" the token is "t1"; if
      // the cookie appears twice, the last one wins.
      if (cookie.starts_with("ZM_AUTH_TOKEN=")) token = cookie.substr(14);
    }
  }
  std::lock_guard lock(mutex_);
  const auto mailbox = mailboxes_.find(token);
  // Authentication is checked before the format, so a request without a token gets 401 even with a
  // wrong fmt.
  if (token.empty() || mailbox == mailboxes_.end()) return FakeResponse::text(401, "must authenticate");
  if (request.query_param("fmt") != "raw") return FakeResponse::text(400, "unsupported format");
  auto& inbox = mailbox->second;
  // Routing uses the decoded path, while scripted entries match the raw path.
  const std::string path = request.decoded_path();
  if (request.method == "GET" && path.starts_with("/home/~/INBOX/")) {
    // 14 is the length of "/home/~/INBOX/"; everything after it is taken as the id.
    const std::string id = path.substr(14);
    for (const auto& message : inbox) {
      if (message.id == id) {
        auto response = FakeResponse::text(200, message.mime);
        response.content_type = "message/rfc822";
        return response;
      }
    }
    return FakeResponse::text(404, "no such item: " + id);
  }
  if (request.method == "POST" && path == "/home/~/INBOX") {
    // Unlike the SOAP endpoint, no content-type parameters are accepted here.
    if (request.header("Content-Type") != "message/rfc822") return FakeResponse::text(415, "unsupported type");
    if (request.body.empty()) return FakeResponse::text(400, "no data");
    // next_id_ is shared with add_mailbox, so generated ids are unique across all mailboxes.
    inbox.push_back({std::to_string(next_id_++), request.body});
    return FakeResponse::text(200, "");
  }
  return FakeResponse::text(404, "no such folder");
}

void FakeZimbra::add_account(std::string name, std::string password) {
  std::lock_guard lock(mutex_);
  // Adding an existing name replaces its password.
  accounts_[std::move(name)] = std::move(password);
}

void FakeZimbra::set_gal(std::vector<FakeGalEntry> entries, std::string attribute) {
  std::lock_guard lock(mutex_);
  gal_ = std::move(entries);
  attribute_ = std::move(attribute);
}

FakeResponse FakeZimbra::answer(const RecordedRequest& request) {
  if (auto answer = scripted(request)) return *answer;
  const auto type = request.header("Content-Type").value_or("");
  // Accepts "application/soap+xml" exactly or followed by ';' and parameters.
  if (type != "application/soap+xml" && !type.starts_with("application/soap+xml;")) return FakeResponse::text(415, "");
  const std::string& body = request.body;
  if (body.find("xmlns:soap=\"" + std::string(kSoap12) + "\"") == std::string::npos) {
    return soap12(500, "<soap:Fault><soap:Reason><soap:Text>not a SOAP 1.2 envelope</soap:Text></soap:Reason></soap:Fault>");
  }
  // Held from here through search and every answer below.
  std::lock_guard lock(mutex_);
  // A missing account name becomes "", and a missing password fails. The fault repeats the decoded
  // name, escaped.
  if (body.find("<AuthRequest xmlns=\"urn:zimbraAccount\">") != std::string::npos) {
    const auto name = between(body, "<account by=\"name\">", "</account>");
    const auto password = between(body, "<password>", "</password>");
    const std::string account = name ? xml_unescape(*name) : "";
    const auto it = accounts_.find(account);
    if (!password || it == accounts_.end() || it->second != xml_unescape(*password)) {
      return soap12(500, "<soap:Fault><soap:Code><soap:Value>soap:Sender</soap:Value></soap:Code><soap:Reason>"
                         "<soap:Text>authentication failed for [" + escape(account) + "]</soap:Text></soap:Reason>"
                         "<soap:Detail><Error xmlns=\"urn:zimbra\"><Code>account.AUTH_FAILED</Code></Error>"
                         "</soap:Detail></soap:Fault>");
    }
    // The token is the same for every account; SearchRequest finds a mailbox with it only if a
    // test added one under this token.
    return soap12(200, "<AuthResponse xmlns=\"urn:zimbraAccount\"><authToken>0_fake_token</authToken>"
                       "<lifetime>172800000</lifetime></AuthResponse>");
  }
  // Any SearchRequest goes to search, which then demands the exact start tag.
  if (body.find("<SearchRequest ") != std::string::npos) return search(body);
  if (body.find("<SearchGalRequest xmlns=\"urn:zimbraAccount\" type=\"all\">") != std::string::npos) {
    std::string xml = "<SearchGalResponse xmlns=\"urn:zimbraAccount\" more=\"0\">";
    int id = 0;
    for (const auto& entry : gal_) {
      // cn ids count from 1 in set_gal order within each answer.
      xml += "<cn id=\"" + std::to_string(++id) + "\">";
      // attribute_ is written unescaped as an attribute name.
      if (!entry.full_name.empty()) xml += "<a " + attribute_ + "=\"fullName\">" + escape(entry.full_name) + "</a>";
      xml += "<a " + attribute_ + "=\"email\">" + escape(entry.email) + "</a></cn>";
    }
    return soap12(200, xml + "</SearchGalResponse>");
  }
  // Any other document gets a 500 SOAP 1.2 fault.
  return soap12(500, "<soap:Fault><soap:Reason><soap:Text>unknown document</soap:Text></soap:Reason></soap:Fault>");
}

}  // namespace plumeroute::fakes
