#pragma once
// The fixed SOAP envelopes that validation and the user directory post to Exchange Web Services
// and Zimbra. Lines end in a single line feed and nest by two spaces; values are XML-escaped.

#include <string>
#include <string_view>

#include "core/xml_reader.h"  // xml_escape

namespace plumeroute {

// SOAP 1.2 AuthRequest for one account, no XML declaration.
[[nodiscard]] std::string zimbra_auth_envelope(std::string_view username, std::string_view password);
// SOAP 1.2 SearchGalRequest of type "all" for the name "*", no authentication token.
[[nodiscard]] std::string zimbra_search_gal_envelope();
// SOAP 1.1 GetServerTimeOptions probe (an empty element, no namespace, no SOAP header).
[[nodiscard]] std::string exchange_probe_envelope();
// SOAP 1.1 ResolveNames of "@" with full contact data.
[[nodiscard]] std::string exchange_resolve_names_envelope();

}  // namespace plumeroute
