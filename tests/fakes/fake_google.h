#pragma once
// A fake of Google's OAuth 2.0 token endpoint (JWT-bearer grant, RFC 7523) and of the Admin
// Directory user list, on one FakeHttpServer. The token endpoint checks the assertion as Google
// does: the signature against the service account's public key, the header, the issuer, the
// audience (this server's "/token"), the scope and the lifetime; it issues a fresh access token
// that the directory then requires as a bearer token.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_fake.h"
#include "fakes/test_keys.h"

namespace plumeroute::fakes {

class FakeGoogle {
 public:
  // `public_pem` is the service account's public key; `service_account` its e-mail address.
  FakeGoogle(std::string public_pem, std::string service_account,
             std::string scope_base = "https://www.googleapis.com");

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] FakeHttpServer& server() { return server_; }

  // The directory's users (objects in the API's form) and the customers whose list it serves.
  void set_users(nlohmann::json users, std::vector<std::string> customers = {"my_customer"});
  // Accepts this bearer token at the directory as well (a token made elsewhere).
  void accept_token(std::string token);

  // Every assertion the token endpoint verified and granted, in order.
  [[nodiscard]] std::vector<testing::VerifiedJwt> granted() const;

 private:
  FakeResponse token(const RecordedRequest& request);
  FakeResponse users(const RecordedRequest& request);

  std::string public_pem_;
  std::string service_account_;
  std::string scope_base_;
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;
  std::vector<testing::VerifiedJwt> granted_;
  nlohmann::json users_ = nlohmann::json::array();
  std::vector<std::string> customers_{"my_customer"};
  FakeHttpServer server_;  // last: stops before the state its handlers use goes away
};

}  // namespace plumeroute::fakes
