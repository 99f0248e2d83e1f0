#pragma once

#include <string>
#include <unordered_map>

namespace plumeroute {

// One side's connection settings and tokens ("host", "port", "username", "password", "use_ssl",
// "access_token", ...). Every value is text. A hash map: written as JSON its members come in no
// fixed order.
using CredentialMap = std::unordered_map<std::string, std::string>;

}  // namespace plumeroute
