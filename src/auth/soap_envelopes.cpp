/*
 * Builds the SOAP request bodies sent to Zimbra and Exchange Web Services by appending fixed lines
 * to one string, so the same inputs always give the same text. The Zimbra envelopes use the SOAP
 * 1.2 namespace and an empty Zimbra context header. The Exchange envelopes use SOAP 1.1, begin
 * with an XML declaration and carry no header. Only the Zimbra login takes values, and it passes
 * each one through xml_escape before splicing it in.
 */
#include "auth/soap_envelopes.h"

namespace plumeroute {
namespace {

// These namespace URIs are written verbatim into xmlns attributes, and XML compares namespaces as
// exact strings, so any change in spelling changes what a server takes the elements to be.
constexpr std::string_view kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kEwsTypes = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr std::string_view kEwsMessages = "http://schemas.microsoft.com/exchange/services/2006/messages";

}  // namespace

std::string zimbra_auth_envelope(std::string_view username, std::string_view password) {
  std::string out;
  out += "<soap:Envelope xmlns:soap=\"";
  out += kSoap12;
  out += "\">\n";
  out += "  <soap:Header>\n";
  out += "    <context xmlns=\"urn:zimbra\"/>\n";
  out += "  </soap:Header>\n";
  out += "  <soap:Body>\n";
  out += "    <AuthRequest xmlns=\"urn:zimbraAccount\">\n";
  // Escaping keeps a name or password that holds '<' or '&' from ending the element early or
  // injecting markup into the request.
  out += "      <account by=\"name\">" + xml_escape(username) + "</account>\n";
  out += "      <password>" + xml_escape(password) + "</password>\n";
  out += "    </AuthRequest>\n";
  out += "  </soap:Body>\n";
  out += "</soap:Envelope>";
  return out;
}

std::string zimbra_search_gal_envelope() {
  std::string out;
  out += "<soap:Envelope xmlns:soap=\"";
  out += kSoap12;
  out += "\">\n";
  out += "  <soap:Header>\n";
  out += "    <context xmlns=\"urn:zimbra\"/>\n";
  out += "  </soap:Header>\n";
  out += "  <soap:Body>\n";
  out += "    <SearchGalRequest xmlns=\"urn:zimbraAccount\" type=\"all\">\n";
  out += "      <name>*</name>\n";
  out += "    </SearchGalRequest>\n";
  out += "  </soap:Body>\n";
  out += "</soap:Envelope>";
  return out;
}

std::string exchange_probe_envelope() {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<soap:Envelope xmlns:soap=\"";
  out += kSoap11;
  out += "\" xmlns:t=\"";
  out += kEwsTypes;
  out += "\">\n";
  out += "  <soap:Body>\n";
  out += "    <GetServerTimeOptions/>\n";
  out += "  </soap:Body>\n";
  out += "</soap:Envelope>";
  return out;
}

std::string exchange_resolve_names_envelope() {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<soap:Envelope xmlns:soap=\"";
  out += kSoap11;
  out += "\" xmlns:t=\"";
  out += kEwsTypes;
  out += "\" xmlns:m=\"";
  out += kEwsMessages;
  out += "\">\n";
  out += "  <soap:Body>\n";
  out += "    <m:ResolveNames ReturnFullContactData=\"true\">\n";
  out += "      <m:UnresolvedEntry>@</m:UnresolvedEntry>\n";
  out += "    </m:ResolveNames>\n";
  out += "  </soap:Body>\n";
  out += "</soap:Envelope>";
  return out;
}

}  // namespace plumeroute
