// The factory of the real connectors.

#include <fmt/format.h>

#include "engine/connector_factory.h"

namespace plumeroute {

namespace {

std::string platform_name(const ConnectorSettings& settings) {
  static constexpr const char* kNames[] = {"Microsoft 365", "Google Workspace", "Exchange",
                                           "Zimbra",        "HCL Domino",       "IMAP"};
  return kNames[settings.index()];
}

// Stands in for a connector this build does not have: every operation fails with a clear text.
class UnavailableConnector final : public SourceConnector, public DestinationConnector {
 public:
  explicit UnavailableConnector(std::string platform)
      : message_(fmt::format("The {} connector is not available in this build", platform)) {}
  std::expected<std::vector<MigrationItem>, std::string> list_items(const std::vector<std::string>&) override {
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

class RealConnectorFactory final : public ConnectorFactory {
 public:
  explicit RealConnectorFactory(const AppContext& app) : app_(app) {}

  std::unique_ptr<SourceConnector> make_source(const ConnectorSettings& settings, const WorkloadFilter&) override {
    return std::make_unique<UnavailableConnector>(platform_name(settings));
  }
  std::unique_ptr<DestinationConnector> make_destination(const ConnectorSettings& settings,
                                                         const WorkloadFilter&) override {
    return std::make_unique<UnavailableConnector>(platform_name(settings));
  }
  std::expected<std::unique_ptr<ImapSession>, ImapOpenError> open_imap(const std::string&, std::uint16_t,
                                                                       bool) override {
    return std::unexpected(ImapOpenError{ImapOpenError::Stage::tcp, "The IMAP client is not available in this build"});
  }

 private:
  AppContext app_;
};

}  // namespace

std::shared_ptr<ConnectorFactory> make_connector_factory(const AppContext& app) {
  return std::make_shared<RealConnectorFactory>(app);
}

}  // namespace plumeroute
