#include "connectors/imap/imap_stream.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/helpers.h"
#include "core/log.h"

namespace plumeroute {

// The signed-in session of a connector that keeps one, and the folders made in it.
struct ImapStream::KeptSession {
  std::mutex mutex;  // uploads through one connector are serialised on its session
  std::unique_ptr<imap::ImapClient> client;
  std::set<std::string, std::less<>> created;
  std::optional<imap::ImapError> refusal;  // the server's refusal of the sign-in, once it came
};

bool is_login_refusal(const imap::ImapError& error) {
  if (error.step != imap::ImapStep::login || error.kind != imap::ImapErrorKind::no) return false;
  const auto code = imap::response_code(error.detail);
  if (!code) return true;
  constexpr std::string_view kRefusals[] = {"AUTHENTICATIONFAILED", "AUTHORIZATIONFAILED", "EXPIRED",
                                            "PRIVACYREQUIRED", "CONTACTADMIN"};
  return std::ranges::any_of(kRefusals, [&](std::string_view refusal) { return iequals(*code, refusal); });
}

void log_server_answer(std::string_view login, const imap::ImapEndpoint& server, imap::ImapStep command,
                       std::string_view answer, std::string_view folder, std::string_view item) {
  const auto code = imap::response_code(answer);
  if (command == imap::ImapStep::create && code && iequals(*code, "ALREADYEXISTS")) return;
  std::string where;
  if (!folder.empty()) where += fmt::format(", folder \"{}\"", folder);
  if (!item.empty()) where += fmt::format(", item {}", item);
  log_error("imap", fmt::format("IMAP server {}:{} answered {} for {}{}: {}", server.host, server.port,
                                imap::step_name(command), login, where, answer));
}

namespace {

// The log line of a command that the server answered NO or BAD; nothing for other failures.
void log_answer(std::string_view login, const imap::ImapEndpoint& server, const imap::ImapError& error,
                std::string_view folder = {}, std::string_view item = {}) {
  if (const auto answer = error.server_answer()) log_server_answer(login, server, error.step, *answer, folder, item);
}

std::expected<void, imap::ImapError> append_once(const ImapAccount& account, std::string_view folder,
                                                 std::string_view message, std::string_view item,
                                                 const imap::ImapOptions& options) {
  const imap::ImapEndpoint server{account.host, account.port, account.use_tls};
  auto client = imap::ImapClient::connect(server, options);
  if (!client) return std::unexpected(client.error());
  if (auto signed_in = (*client)->login(account.login, account.password); !signed_in) {
    log_answer(account.login, server, signed_in.error());
    return signed_in;
  }
  // An existing folder answers NO; a folder that can be neither found nor made fails the APPEND
  // with the server's own answer, which says more than CREATE's would.
  if (auto created = (*client)->create(folder); !created) log_answer(account.login, server, created.error(), folder);
  if (auto appended = (*client)->append(folder, message); !appended) {
    log_answer(account.login, server, appended.error(), folder, item);
    return appended;
  }
  (void)(*client)->logout();
  return {};
}

}  // namespace

std::expected<void, imap::ImapError> append_message(const ImapAccount& account, std::string_view folder,
                                                    std::string_view message, const imap::ImapOptions& options) {
  return append_once(account, folder, message, {}, options);
}

ImapStream::ImapStream(std::string host_, std::uint16_t port_, std::string username_, std::string password_,
                       bool use_tls_)
    : host(std::move(host_)), port(port_), username(std::move(username_)), password(std::move(password_)),
      use_tls(use_tls_), kept_(std::make_unique<KeptSession>()) {}

ImapStream::ImapStream(ImapStream&&) noexcept = default;

ImapStream::~ImapStream() {
  if (kept_ && kept_->client) (void)kept_->client->logout();
}

std::expected<void, imap::ImapError> ImapStream::append_in_kept_session(std::string_view folder,
                                                                        std::string_view message,
                                                                        std::string_view item) {
  std::lock_guard lock(kept_->mutex);
  // Credentials the server turned down are not offered again: repeated failures lock accounts.
  if (kept_->refusal) return std::unexpected(*kept_->refusal);
  const imap::ImapEndpoint server{host, port, use_tls};
  for (;;) {
    const bool reused = kept_->client != nullptr;
    if (!reused) {
      auto client = imap::ImapClient::connect(server, options);
      if (!client) return std::unexpected(client.error());
      if (auto signed_in = (*client)->login(username, password); !signed_in) {
        log_answer(username, server, signed_in.error());
        if (is_login_refusal(signed_in.error())) kept_->refusal = signed_in.error();
        return signed_in;
      }
      kept_->client = std::move(*client);
      kept_->created.clear();
    }
    imap::ImapClient& client = *kept_->client;
    if (!kept_->created.contains(folder)) {
      // As in append_message: an existing folder answers NO.
      if (auto created = client.create(folder); !created) log_answer(username, server, created.error(), folder);
      kept_->created.emplace(folder);
    }
    auto appended = client.append(folder, message);
    if (appended) return {};
    log_answer(username, server, appended.error(), folder, item);
    kept_->client.reset();
    // A session the server closed while it was kept idle fails its next command with a closed
    // connection before the message goes out; a fresh session then does the work. A session
    // made for this call, or a message that went out, is the call's failure.
    const bool lost_before_sending =
        appended.error().kind == imap::ImapErrorKind::connection && !appended.error().literal_sent;
    if (!reused || !lost_before_sending) return appended;
  }
}

std::optional<std::string> ImapStream::refused_sign_in() const {
  if (!kept_) return std::nullopt;
  std::lock_guard lock(kept_->mutex);
  if (!kept_->refusal) return std::nullopt;
  return kept_->refusal->message();
}

std::expected<std::string, std::string> ImapStream::upload_item(const MigrationItem& item,
                                                                std::unique_ptr<ByteStream> content,
                                                                const std::string& /*conflict_mode*/) {
  if (!content) return std::unexpected(std::string("no content stream"));
  auto message = read_all(*content);
  content.reset();
  if (!message) return std::unexpected(std::move(message.error()));
  const auto folder = item.metadata.find("folder");
  const std::string_view target = folder != item.metadata.end() ? std::string_view(folder->second) : "INBOX";
  auto appended = keep_session ? append_in_kept_session(target, *message, item.name)
                               : append_once({host, port, username, password, use_tls}, target, *message, item.name,
                                             options);
  if (!appended) return std::unexpected(appended.error().message());
  return std::string("Success");
}

}  // namespace plumeroute
