// The factory of the real connectors. A platform whose connector this build does not have yet
// gets a stand-in whose every operation fails with a clear text.

#include <type_traits>

#include <fmt/format.h>

#include "connectors/exchange_stream.h"
#include "connectors/gsuite_stream.h"
#include "connectors/imap/imap_client.h"
#include "connectors/imap/imap_stream.h"
#include "connectors/m365_stream.h"
#include "connectors/notes_stream.h"
#include "connectors/zimbra_stream.h"
#include "engine/connector_factory.h"

namespace plumeroute {

namespace {

// kNames is indexed by the variant's alternative index, so its order must follow the declared
// order of the ConnectorSettings alternatives. An index past the list gives "unknown".
std::string platform_name(const ConnectorSettings& settings) {
  static constexpr const char* kNames[] = {"Microsoft 365", "Google Workspace", "Exchange",
                                           "Zimbra",        "HCL Domino",       "IMAP"};
  const std::size_t index = settings.index();  // variant_npos when valueless
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

// Serves as both a source and a destination. Each operation returns the same message, which is
// built once in the constructor from platform_name. For example, an IMAP source reaches it because
// make_source has no IMAP branch.
class UnavailableConnector final : public SourceConnector, public DestinationConnector {
 public:
  explicit UnavailableConnector(std::string platform)
      : message_(fmt::format("The {} connector is not available in this build", platform)) {}
  std::expected<Listing, std::string> list_items(const std::vector<std::string>&) override {
    return std::unexpected(message_);
  }
  std::expected<std::unique_ptr<ByteStream>, std::string> open_item(const std::string&) override {
    return std::unexpected(message_);
  }
  std::expected<std::string, std::string> upload_item(const MigrationItem&, std::unique_ptr<ByteStream>,
                                                      const std::string&) override {
    return std::unexpected(message_);
  }

 private:
  std::string message_;
};

// Microsoft 365 as a source: its own listing, and no way to open an item (the engine never
// asks, since a Microsoft 365 source has no download handler).
class M365Source final : public SourceConnector {
 public:
  explicit M365Source(std::unique_ptr<M365Stream> stream) : stream_(std::move(stream)) {}
  std::expected<Listing, std::string> list_items(const std::vector<std::string>& skip) override {
    // Wraps the stream's items in a Listing, so this layer itself never returns an error from
    // listing.
    return Listing{.items = stream_->list_items(skip)};
  }
  std::expected<std::unique_ptr<ByteStream>, std::string> open_item(const std::string&) override {
    return std::unexpected(std::string("Microsoft 365 items cannot be opened as a source"));
  }

 private:
  std::unique_ptr<M365Stream> stream_;
};

// Adapts imap::ImapClient results to the error types of ImapSession. Each failing call passes its
// error through note first, so connection_lost and usable reflect every failure seen so far.
class ClientSession final : public ImapSession {
 public:
  explicit ClientSession(std::unique_ptr<imap::ImapClient> client) : client_(std::move(client)) {}

  std::expected<void, LoginError> login(const std::string& user, const std::string& password) override {
    auto r = client_->login(user, password);
    if (r) return {};
    note(r.error());
    // is_login_refusal separates a refusal of the credentials from other login failures. The
    // server's answer is passed along when the error has one.
    return std::unexpected(LoginError{is_login_refusal(r.error()), r.error().message(), answer_of(r.error())});
  }
  std::expected<std::uint32_t, std::string> select(const std::string& folder) override {
    return text(client_->select(folder));
  }
  std::expected<std::vector<std::uint32_t>, std::string> search_since_before(const std::string& since,
                                                                             const std::string& before) override {
    return text(client_->search_since_before(since, before));
  }
  std::expected<std::vector<std::uint32_t>, std::string> search_header(const std::string& field,
                                                                       const std::string& value) override {
    return text(client_->search_header(field, value));
  }
  std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, std::string> fetch_sizes(
      const std::string& set) override {
    return text(client_->fetch_sizes(set));
  }
  std::expected<void, std::string> fetch_rfc822(const std::string& set, const OnMessage& on_message) override {
    return text(client_->fetch_rfc822(set, on_message));
  }
  std::expected<void, CommandError> create(const std::string& folder) override {
    auto r = client_->create(folder);
    if (r) return {};
    note(r.error());
    return std::unexpected(CommandError{r.error().message(), answer_of(r.error())});
  }
  std::expected<void, AppendError> append(const std::string& folder, const std::string& message) override {
    auto r = client_->append(folder, message);
    if (r) return {};
    note(r.error());
    // Passes the error's literal_sent flag to the caller together with the message and the
    // server's answer.
    return std::unexpected(AppendError{r.error().literal_sent, r.error().message(), answer_of(r.error())});
  }
  std::expected<void, std::string> logout() override { return text(client_->logout()); }
  bool connection_lost() const override { return lost_; }
  // A session is usable only when no connection error has been noted and the client is neither
  // closed nor logged out.
  bool usable() const override {
    const auto state = client_->state();
    return !lost_ && state != imap::ImapClient::State::closed && state != imap::ImapClient::State::logged_out;
  }

 private:
  // lost_ only goes from false to true. After one connection-kind error, later successful calls do
  // not clear it.
  void note(const imap::ImapError& error) { lost_ = lost_ || error.kind == imap::ImapErrorKind::connection; }
  // Gives an empty string when the error carries no server answer.
  static std::string answer_of(const imap::ImapError& error) { return std::string(error.server_answer().value_or("")); }
  // The client's result with its error as text; a lost connection is noted on the way.
  template <typename T>
  std::expected<T, std::string> text(std::expected<T, imap::ImapError> r) {
    if (!r) {
      note(r.error());
      return std::unexpected(r.error().message());
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  std::unique_ptr<imap::ImapClient> client_;
  bool lost_ = false;
};

// Builds connectors by testing the settings variant with get_if, one alternative at a time. An
// alternative with no branch gets an UnavailableConnector. Exchange, Notes, Google Workspace and
// Zimbra are built by the same helpers for both roles.
class RealConnectorFactory final : public ConnectorFactory {
 public:
  RealConnectorFactory(const AppContext& app, imap::ImapOptions imap_options)
      : app_(app), imap_options_(std::move(imap_options)) {}

  std::unique_ptr<SourceConnector> make_source(const ConnectorSettings& settings,
                                               const WorkloadFilter& filter) override {
    // As a source, the Microsoft 365 stream is wrapped in M365Source. As a destination,
    // make_destination returns the stream itself.
    if (const auto* m = std::get_if<M365Settings>(&settings)) {
      auto stream = std::make_unique<M365Stream>(m->auth, m->user, m->throttle_until, app_.settings, app_.clock);
      // The workload filter is set on the stream before the factory hands it out.
      stream->filter = filter;
      return std::make_unique<M365Source>(std::move(stream));
    }
    if (const auto* e = std::get_if<ExchangeSettings>(&settings)) return exchange(*e, filter);
    if (const auto* n = std::get_if<NotesSettings>(&settings)) return notes(*n, filter);
    if (const auto* g = std::get_if<GsuiteSettings>(&settings)) return gsuite(*g, filter);
    if (const auto* z = std::get_if<ZimbraSettings>(&settings)) return zimbra(*z, filter);
    return std::make_unique<UnavailableConnector>(platform_name(settings));
  }

  std::unique_ptr<DestinationConnector> make_destination(const ConnectorSettings& settings,
                                                         const WorkloadFilter& filter) override {
    if (const auto* m = std::get_if<M365Settings>(&settings)) {
      auto stream = std::make_unique<M365Stream>(m->auth, m->user, m->throttle_until, app_.settings, app_.clock);
      stream->filter = filter;
      return stream;
    }
    // IMAP has a branch only on the destination side. keep_session and the factory's IMAP options
    // are set on the stream before it is returned.
    if (const auto* i = std::get_if<ImapSettings>(&settings)) {
      auto stream = std::make_unique<ImapStream>(i->host, i->port, i->username, i->password, i->use_tls);
      stream->filter = filter;
      stream->keep_session = i->keep_session;
      stream->options = imap_options_;
      return stream;
    }
    if (const auto* e = std::get_if<ExchangeSettings>(&settings)) return exchange(*e, filter);
    if (const auto* n = std::get_if<NotesSettings>(&settings)) return notes(*n, filter);
    if (const auto* g = std::get_if<GsuiteSettings>(&settings)) return gsuite(*g, filter);
    if (const auto* z = std::get_if<ZimbraSettings>(&settings)) return zimbra(*z, filter);
    return std::make_unique<UnavailableConnector>(platform_name(settings));
  }

  std::expected<std::unique_ptr<ImapSession>, ImapOpenError> open_imap(const std::string& host, std::uint16_t port,
                                                                       bool use_tls) override {
    // Connects at once with the factory's IMAP options. A failure at the TLS step is reported as
    // Stage::tls, and a failure at any other step is reported as Stage::tcp.
    auto client = imap::ImapClient::connect({host, port, use_tls}, imap_options_);
    if (!client) {
      const auto stage = client.error().step == imap::ImapStep::tls ? ImapOpenError::Stage::tls
                                                                     : ImapOpenError::Stage::tcp;
      return std::unexpected(ImapOpenError{stage, client.error().message()});
    }
    // The session takes ownership of the connected client.
    return std::make_unique<ClientSession>(std::move(*client));
  }

 private:
  // Each call builds the connector's HTTP client with build_http_client from the application's
  // clock.
  std::unique_ptr<ExchangeStream> exchange(const ExchangeSettings& e, const WorkloadFilter& filter) const {
    auto stream = std::make_unique<ExchangeStream>(build_http_client(app_.clock), e.ews_url, e.username, e.password);
    stream->filter = filter;
    return stream;
  }
  std::unique_ptr<NotesStream> notes(const NotesSettings& n, const WorkloadFilter& filter) const {
    auto stream = std::make_unique<NotesStream>(build_http_client(app_.clock), n.server, n.database, n.token);
    stream->filter = filter;
    return stream;
  }
  std::unique_ptr<ZimbraStream> zimbra(const ZimbraSettings& z, const WorkloadFilter& filter) const {
    auto stream = std::make_unique<ZimbraStream>(build_http_client(app_.clock), z.api_url, z.auth_token);
    stream->filter = filter;
    return stream;
  }

  std::unique_ptr<GsuiteStream> gsuite(const GsuiteSettings& g, const WorkloadFilter& filter) const {
    auto stream = std::make_unique<GsuiteStream>(g.access_token, g.user, app_.settings, app_.clock);
    stream->filter = filter;
    return stream;
  }

  // Held by value, so the factory does not depend on the caller's AppContext staying alive.
  AppContext app_;
  imap::ImapOptions imap_options_;
};

}  // namespace

std::shared_ptr<ConnectorFactory> make_connector_factory(const AppContext& app) {
  // Uses default-constructed IMAP options.
  return make_connector_factory(app, imap::ImapOptions{});
}

std::shared_ptr<ConnectorFactory> make_connector_factory(const AppContext& app, const imap::ImapOptions& imap_options) {
  return std::make_shared<RealConnectorFactory>(app, imap_options);
}

}  // namespace plumeroute
