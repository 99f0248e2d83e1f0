#pragma once
// What the Dovecot rig (tests/rigs/dovecot-rig) started for this test run: its ports, its CA and
// its users, read from the rig.env that the CTest fixture names in PLUMEROUTE_DOVECOT_RIG.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace plumeroute::testing {

struct DovecotRig {
  std::uint16_t imap_port = 0;
  std::uint16_t imaps_port = 0;
  std::map<std::string, std::string> values;

  [[nodiscard]] const std::string& value(const std::string& key) const { return values.at(key); }

  // The rig of this run, with its CA trusted through SSL_CERT_FILE; nullopt when the tests run
  // outside CTest's fixture.
  static std::optional<DovecotRig> load() {
    const char* path = std::getenv("PLUMEROUTE_DOVECOT_RIG");
    if (!path || !*path) return std::nullopt;
    std::ifstream in(path);
    DovecotRig rig;
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) rig.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!rig.values.contains("IMAP_PORT")) return std::nullopt;
    rig.imap_port = static_cast<std::uint16_t>(std::stoi(rig.values["IMAP_PORT"]));
    rig.imaps_port = static_cast<std::uint16_t>(std::stoi(rig.values["IMAPS_PORT"]));
    ::setenv("SSL_CERT_FILE", rig.values["CA_FILE"].c_str(), 1);
    return rig;
  }
};

}  // namespace plumeroute::testing
