#pragma once
// What the Dovecot rig (tests/rigs/dovecot-rig) started for this test run: its ports, its CA and
// its users, read from the rig.env that the CTest fixture names in PLUMEROUTE_DOVECOT_RIG.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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

  // The lines of Dovecot's log so far that hold every one of `parts`.
  static std::size_t log_lines_with(std::initializer_list<std::string> parts) {
    const auto log = std::filesystem::path(std::getenv("PLUMEROUTE_DOVECOT_RIG")).parent_path() / "dovecot.log";
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (std::ranges::all_of(parts, [&](const std::string& part) { return line.find(part) != std::string::npos; })) ++n;
    }
    return n;
  }
  // Sign-ins as `login` so far.
  static std::size_t logins_of(const std::string& login) {
    return log_lines_with({"imap-login: Info: Login: user=<" + login + ">"});
  }
  // Sign-ins as `login` that the server refused so far.
  static std::size_t refused_logins_of(const std::string& login) {
    return log_lines_with({"imap-login: Info: ", "(auth failed, ", "user=<" + login + ">"});
  }
};

}  // namespace plumeroute::testing
