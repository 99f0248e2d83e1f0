/*
 * Fakes Google's token endpoint and the directory user list on one server. token() verifies a
 * service-account JWT assertion and issues an access token, which users() then demands as the
 * bearer. Issued tokens and those passed to accept_token share one list, and each granted
 * assertion is kept for granted(). mutex_ guards these lists; token() verifies without it and
 * locks only to record the grant.
 */
#include "fakes/fake_google.h"

#include <algorithm>
#include <chrono>

namespace plumeroute::fakes {
namespace {

constexpr std::string_view kGrantPrefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";

FakeResponse oauth_error(std::string description) {
  return FakeResponse::json(
      400, nlohmann::json{{"error", "invalid_grant"}, {"error_description", std::move(description)}}.dump());
}

FakeResponse api_error(int status, std::string message) {
  return FakeResponse::json(status, nlohmann::json{{"error", {{"code", status}, {"message", std::move(message)}}}}.dump());
}

}  // namespace

FakeGoogle::FakeGoogle(std::string public_pem, std::string service_account, std::string scope_base)
    : public_pem_(std::move(public_pem)), service_account_(std::move(service_account)), scope_base_(std::move(scope_base)) {
  server_.on("POST", "/token", [this](const RecordedRequest& r) { return token(r); });
  server_.on("GET", "/admin/directory/v1/users", [this](const RecordedRequest& r) { return users(r); });
}

void FakeGoogle::set_users(nlohmann::json users, std::vector<std::string> customers) {
  std::lock_guard lock(mutex_);
  users_ = std::move(users);
  customers_ = std::move(customers);
}

void FakeGoogle::accept_token(std::string token) {
  std::lock_guard lock(mutex_);
  tokens_.push_back(std::move(token));
}

std::vector<testing::VerifiedJwt> FakeGoogle::granted() const {
  std::lock_guard lock(mutex_);
  return granted_;
}

FakeResponse FakeGoogle::token(const RecordedRequest& request) {
  // Content-Type must match exactly, so a value with parameters such as a charset is refused.
  if (request.header("Content-Type") != "application/x-www-form-urlencoded") return oauth_error("bad content type");
  if (!request.body.starts_with(kGrantPrefix)) return oauth_error("unsupported grant");
  // The assertion is everything after the fixed JWT-bearer grant prefix; a body with any other
  // form field before it is refused.
  const std::string assertion = request.body.substr(kGrantPrefix.size());
  auto jwt = testing::verify_rs256_jwt(assertion, public_pem_);
  if (!jwt) return oauth_error("Invalid JWT Signature: " + jwt.error());
  const auto& claims = jwt->claims;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (claims.value("iss", "") != service_account_) return oauth_error("Invalid issuer");
  if (claims.value("aud", "") != server_.base_url() + "/token") return oauth_error("Invalid audience");
  if (claims.value("scope", "") != scope_base_ + "/auth/admin.directory.user.readonly") return oauth_error("Invalid scope");
  // is_number_unsigned rejects negative, fractional and string timestamps, so get<int64_t> below
  // reads a plain count of seconds.
  if (!claims.contains("exp") || !claims.contains("iat") || !claims["exp"].is_number_unsigned() ||
      !claims["iat"].is_number_unsigned()) {
    return oauth_error("Missing exp or iat");
  }
  const auto exp = claims["exp"].get<int64_t>();
  const auto iat = claims["iat"].get<int64_t>();
  // The lifetime may be at most an hour, exp must still lie ahead, and iat may run at most 300
  // seconds ahead of this clock. With iat = now, exp = now + 3600 passes and exp = now + 3601 does
  // not.
  if (exp - iat > 3600 || exp <= now || iat > now + 300) return oauth_error("Invalid JWT: Token must be a short-lived token");

  std::lock_guard lock(mutex_);
  // The number counts every known token, accepted ones included: after one accept_token call, the
  // first issued token ends in "-2".
  std::string access = "ya29.fake-" + std::to_string(tokens_.size() + 1);
  tokens_.push_back(access);
  granted_.push_back(std::move(*jwt));
  return FakeResponse::json(200, nlohmann::json{{"access_token", access}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump());
}

FakeResponse FakeGoogle::users(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto auth = request.header("Authorization").value_or("");
  // substr(7) drops "Bearer "; the rest must equal a token issued here or passed to accept_token.
  const bool known = auth.starts_with("Bearer ") && std::ranges::find(tokens_, auth.substr(7)) != tokens_.end();
  if (!known) return api_error(401, "Request had invalid authentication credentials.");
  const auto customer = request.query_param("customer");
  // A query with only domain passes this check but then gets 404 below, since the list is served
  // only by customer.
  if (!customer && !request.query_param("domain")) return api_error(400, "Bad Request");
  if (!customer || std::ranges::find(customers_, *customer) == customers_.end()) return api_error(404, "Resource Not Found: domain");
  return FakeResponse::json(200, nlohmann::json{{"kind", "admin#directory#users"}, {"users", users_}}.dump());
}

}  // namespace plumeroute::fakes
