#include "fakes/fake_soap.h"

#include "core/base64.h"

namespace plumeroute::fakes {
namespace {

constexpr std::string_view kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoap12 = "http://www.w3.org/2003/05/soap-envelope";

// The text between `open` and `close`, or nothing.
std::optional<std::string> between(std::string_view text, std::string_view open, std::string_view close) {
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = text.find(close, at + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at + open.size(), end - at - open.size()));
}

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

FakeResponse soap11_fault(std::string text) {
  auto response = FakeResponse::text(
      500, "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" + std::string(kSoap11) +
               "\"><s:Body><s:Fault><faultcode>a:ErrorSchemaValidation</faultcode><faultstring>" + escape(text) +
               "</faultstring></s:Fault></s:Body></s:Envelope>");
  response.content_type = "text/xml; charset=utf-8";
  return response;
}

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
  server_.on("POST", path_, [this](const RecordedRequest& r) { return answer(r); });
}

void FakeEws::set_mailboxes(std::vector<FakeMailbox> mailboxes) {
  std::lock_guard lock(mutex_);
  mailboxes_ = std::move(mailboxes);
}

FakeResponse FakeEws::answer(const RecordedRequest& request) {
  if (request.header("Authorization") != "Basic " + base64_encode(admin_ + ":" + password_)) {
    return FakeResponse::text(401, "");
  }
  if (request.header("Content-Type") != "text/xml; charset=utf-8") return FakeResponse::text(415, "");
  const std::string& body = request.body;
  if (!body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>") ||
      body.find("xmlns:soap=\"" + std::string(kSoap11) + "\"") == std::string::npos) {
    return soap11_fault("The request is not a SOAP 1.1 envelope.");
  }
  if (body.find("<m:ResolveNames ReturnFullContactData=\"true\">") != std::string::npos &&
      between(body, "<m:UnresolvedEntry>", "</m:UnresolvedEntry>") == "@") {
    std::lock_guard lock(mutex_);
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" + std::string(kSoap11) +
                      "\"><s:Body><m:ResolveNamesResponse><m:ResponseMessages><m:ResolveNamesResponseMessage "
                      "ResponseClass=\"Success\"><m:ResolutionSet>";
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
  return soap11_fault("The request failed schema validation.");
}

FakeZimbra::FakeZimbra() {
  server_.on("POST", "/service/soap", [this](const RecordedRequest& r) { return answer(r); });
}

void FakeZimbra::add_account(std::string name, std::string password) {
  std::lock_guard lock(mutex_);
  accounts_[std::move(name)] = std::move(password);
}

void FakeZimbra::set_gal(std::vector<FakeGalEntry> entries, std::string attribute) {
  std::lock_guard lock(mutex_);
  gal_ = std::move(entries);
  attribute_ = std::move(attribute);
}

FakeResponse FakeZimbra::answer(const RecordedRequest& request) {
  if (request.header("Content-Type") != "application/soap+xml") return FakeResponse::text(415, "");
  const std::string& body = request.body;
  if (body.find("xmlns:soap=\"" + std::string(kSoap12) + "\"") == std::string::npos) {
    return soap12(500, "<soap:Fault><soap:Reason><soap:Text>not a SOAP 1.2 envelope</soap:Text></soap:Reason></soap:Fault>");
  }
  std::lock_guard lock(mutex_);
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
    return soap12(200, "<AuthResponse xmlns=\"urn:zimbraAccount\"><authToken>0_fake_token</authToken>"
                       "<lifetime>172800000</lifetime></AuthResponse>");
  }
  if (body.find("<SearchGalRequest xmlns=\"urn:zimbraAccount\" type=\"all\">") != std::string::npos) {
    std::string xml = "<SearchGalResponse xmlns=\"urn:zimbraAccount\" more=\"0\">";
    int id = 0;
    for (const auto& entry : gal_) {
      xml += "<cn id=\"" + std::to_string(++id) + "\">";
      if (!entry.full_name.empty()) xml += "<a " + attribute_ + "=\"fullName\">" + escape(entry.full_name) + "</a>";
      xml += "<a " + attribute_ + "=\"email\">" + escape(entry.email) + "</a></cn>";
    }
    return soap12(200, xml + "</SearchGalResponse>");
  }
  return soap12(500, "<soap:Fault><soap:Reason><soap:Text>unknown document</soap:Text></soap:Reason></soap:Fault>");
}

}  // namespace plumeroute::fakes
