#include "connectors/imap/imap_stream.h"

namespace plumeroute {

std::expected<void, imap::ImapError> append_message(const ImapAccount& account, std::string_view folder,
                                                    std::string_view message, const imap::ImapOptions& options) {
  auto client = imap::ImapClient::connect({account.host, account.port, account.use_tls}, options);
  if (!client) return std::unexpected(client.error());
  if (auto signed_in = (*client)->login(account.login, account.password); !signed_in) return signed_in;
  // An existing folder answers NO; a folder that can be neither found nor made fails the APPEND
  // with the server's own answer, which says more than CREATE's would.
  (void)(*client)->create(folder);
  if (auto appended = (*client)->append(folder, message); !appended) return appended;
  (void)(*client)->logout();
  return {};
}

ImapStream::ImapStream(std::string host_, std::uint16_t port_, std::string username_, std::string password_,
                       bool use_tls_)
    : host(std::move(host_)), port(port_), username(std::move(username_)), password(std::move(password_)),
      use_tls(use_tls_) {}

std::expected<std::string, std::string> ImapStream::upload_item(const MigrationItem& item,
                                                                std::unique_ptr<ByteStream> content,
                                                                const std::string& /*conflict_mode*/) {
  if (!content) return std::unexpected(std::string("no content stream"));
  auto message = read_all(*content);
  content.reset();
  if (!message) return std::unexpected(std::move(message.error()));
  const auto folder = item.metadata.find("folder");
  const std::string_view target = folder != item.metadata.end() ? std::string_view(folder->second) : "INBOX";
  auto appended = append_message({host, port, username, password, use_tls}, target, *message, options);
  if (!appended) return std::unexpected(appended.error().message());
  return std::string("Success");
}

}  // namespace plumeroute
