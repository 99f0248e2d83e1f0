// The per-user transfer task: list the user's items, build the transfer handlers, then take the
// items one by one (cancellation check, de-duplication, up to three attempts, bookkeeping).

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "core/helpers.h"
#include "core/log.h"
#include "engine/credential_values.h"
#include "engine/engine.h"
#include "engine/imap_destination.h"
#include "engine/time_text.h"

namespace plumeroute {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "engine";
constexpr int kAttempts = 3;

bool is_m365(std::string_view p) { return p == "m365" || p == "archive" || p == "onedrive" || p == "sharepoint"; }
bool is_gsuite(std::string_view p) { return p == "gsuite" || p == "vault"; }

// The SOAP endpoint: "host" without its trailing "/", then "/service/soap". The window's Zimbra
// form sends the endpoint it validated as "api_url" instead; without a "host" that one serves,
// less the "/service/soap" it already ends in.
std::string zimbra_endpoint(const CredentialMap& creds) {
  std::string host = value_or_empty(creds, "host");
  if (host.empty()) {
    host = value_or_empty(creds, "api_url");
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.ends_with("/service/soap")) host.resize(host.size() - std::string_view("/service/soap").size());
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/service/soap";
}

ExchangeSettings exchange_settings(const CredentialMap& creds) {
  return ExchangeSettings{value_or_empty(creds, "ews_url"), value_or_empty(creds, "admin_email"),
                          value_or_empty(creds, "password")};
}
ZimbraSettings zimbra_settings(const CredentialMap& creds) {
  return ZimbraSettings{zimbra_endpoint(creds), value_or_empty(creds, "password")};
}
// The window's Domino form sends the server as "server"; it serves when there is no "host".
NotesSettings notes_settings(const CredentialMap& creds) {
  std::string server = value_or_empty(creds, "host");
  if (server.empty()) server = value_or_empty(creds, "server");
  return NotesSettings{std::move(server), default_notes_database(value_of(creds, "database")),
                       value_or_empty(creds, "password")};
}
GsuiteSettings gsuite_settings(const M365AuthHandle& auth, const std::string& user) {
  std::string token;
  if (auth) {
    std::shared_lock lock(auth->mutex);
    token = auth->state.access_token;
  }
  return GsuiteSettings{std::move(token), user};
}

// The listing phase: the user's items in the order the source delivered them.
std::vector<TransferItem> list_user_items(const UserTask& task, const WorkloadFilter& filter) {
  std::vector<TransferItem> items;
  const std::string& user = task.user.source;
  const std::string& platform = task.source;

  struct Source {
    ConnectorSettings settings;
    std::string service;
    std::string kind;
  };
  std::optional<Source> source;
  if (is_m365(platform)) {
    emit_log_line(task.app, fmt::format("Connecting to real Microsoft Graph API for {}...", user));
    source = Source{M365Settings{task.run->source_auth, user, task.run->throttle_until}, "Microsoft Graph",
                    "m365_stream"};
  } else if (is_gsuite(platform)) {
    emit_log_line(task.app, fmt::format("Connecting to real Google Workspace API for {}...", user));
    source = Source{gsuite_settings(task.run->source_auth, user), "Google Drive", "gsuite_api"};
  } else if (platform == "exchange") {
    emit_log_line(task.app, fmt::format("Connecting to real EWS API for {}...", user));
    source = Source{exchange_settings(task.source_creds), "Exchange EWS", "ews_stream"};
  } else if (platform == "zimbra") {
    emit_log_line(task.app, fmt::format("Connecting to real Zimbra SOAP API for {}...", user));
    source = Source{zimbra_settings(task.source_creds), "Zimbra", "zimbra_stream"};
  } else if (platform == "notes") {
    emit_log_line(task.app, fmt::format("Connecting to real HCL Domino REST API for {}...", user));
    source = Source{notes_settings(task.source_creds), "Domino", "notes_stream"};
  } else if (platform == "imap") {
    read_imap_source(task, filter, items);
    return items;
  } else {
    items.push_back(TransferItem{"Welcome.eml", "simulated", "simulated"});
    return items;
  }

  auto connector = task.factory->make_source(source->settings, clone_workload_filter(filter));
  auto listed = connector ? connector->list_items(task.options.skip_folders)
                          : std::expected<Listing, std::string>(std::unexpected(std::string("no connector")));
  if (listed) {
    emit_log_line(task.app,
                  fmt::format("Found {} real items in {} for {}", listed->items.size(), source->service, user));
    for (auto& item : listed->items) {
      items.push_back(TransferItem{std::move(item.name), std::move(item.id), source->kind});
    }
    // The items read before the fault are kept and transferred; the user's listing still counts
    // as failed, since the rest of the source has no row in the report.
    if (listed->cut_short) {
      const std::string line =
          fmt::format("{} listing cut short for {}: {}", source->service, user, *listed->cut_short);
      log_error(kTarget, line);
      emit_log_line(task.app, line);
    }
  } else {
    // The window shows the service and user only; the connector's own text goes to the log.
    const std::string service = source->service == "Google Drive" ? "GSuite API" : source->service;
    log_error(kTarget, fmt::format("{} listing failed for {}: {}", service, user, listed.error()));
    emit_log_line(task.app, fmt::format("{} Fetch Error for {}", service, user));
  }
  return items;
}

std::unique_ptr<SourceConnector> build_download_handler(const UserTask& task, const WorkloadFilter& filter) {
  const std::string& p = task.source;
  std::optional<ConnectorSettings> settings;
  if (is_gsuite(p)) {
    settings = gsuite_settings(task.run->source_auth, task.user.source);
  } else if (p == "notes") {
    settings = notes_settings(task.source_creds);
  } else if (p == "zimbra") {
    settings = zimbra_settings(task.source_creds);
  } else if (p == "exchange") {
    settings = exchange_settings(task.source_creds);
  }
  if (!settings) return nullptr;
  return task.factory->make_source(*settings, clone_workload_filter(filter));
}

// The login and password of the mapped user on an IMAP destination: the row's destination
// address when it is one, else the side's "username"; the row's own password first.
ImapSettings imap_destination_settings(const UserTask& task) {
  const auto& creds = task.dest_creds;
  ImapSettings s;
  s.host = value_or_empty(creds, "host");
  s.port = parse_port(value_of(creds, "port")).value_or(993);
  s.username = task.user.destination.find('@') != std::string::npos ? task.user.destination
                                                                     : value_or_empty(creds, "username");
  s.password = password_or_credential(credential_password(task.user.credentials), creds);
  s.use_tls = parse_bool_text(value_of(creds, "use_ssl")).value_or(true);
  return s;
}

std::unique_ptr<DestinationConnector> build_upload_handler(const UserTask& task, const WorkloadFilter& filter) {
  const std::string& p = task.destination;
  if (is_m365(p)) {
    // The Microsoft 365 destination keeps its constructor's default filter.
    return task.factory->make_destination(
        M365Settings{task.run->dest_auth, task.user.destination, task.run->throttle_until},
        WorkloadFilter::make_default());
  }
  std::optional<ConnectorSettings> settings;
  if (p == "imap") {
    ImapSettings imap = imap_destination_settings(task);
    imap.keep_session = true;  // the task holds the connector for all its items
    settings = std::move(imap);
  } else if (p == "notes") {
    settings = notes_settings(task.dest_creds);
  } else if (is_gsuite(p)) {
    settings = gsuite_settings(task.run->dest_auth, task.user.destination);
  } else if (p == "zimbra") {
    settings = zimbra_settings(task.dest_creds);
  } else if (p == "exchange") {
    settings = exchange_settings(task.dest_creds);
  }
  if (!settings) return nullptr;
  return task.factory->make_destination(*settings, clone_workload_filter(filter));
}

struct AttemptResult {
  bool success = false;
  std::string text;
  // A failure that another attempt would only repeat: the item gets no further attempt.
  bool final = false;
};
AttemptResult ok(std::string text) { return {true, std::move(text)}; }
AttemptResult failed(std::string text) { return {false, std::move(text)}; }

void append_trace_line(const UserTask& task, std::chrono::nanoseconds elapsed, bool success) {
  std::lock_guard lock(task.run->trace_mutex);
  task.run->trace_buffer += fmt::format("{},INFO,M365 Destination Write,Latency: {}ms,{}\n",
                                        rfc3339_utc(task.app.clock->utc_now()),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                                        success ? "true" : "false");
}

// The engine's own append of an IMAP-source message to an IMAP destination, signed in as the
// mapped user (as the IMAP destination connector would be). Items of earlier runs of the same id
// are recognised by the state database before any attempt; an incremental run that skips
// conflicts also finds, in the destination folder, the messages that other runs put there.
AttemptResult append_to_imap(ImapDestination& destination, const std::string& folder, const TransferItem& item,
                             bool& look_up) {
  auto done = destination.transfer(folder, item.id, item.name, look_up);
  if (done) return ok(std::move(*done));
  AttemptResult result = failed(std::move(done.error()));
  // A refused sign-in is not asked again; the task's later items fail at once the same way.
  result.final = destination.refused();
  return result;
}

AttemptResult attempt_imap_item(const UserTask& task, const WorkloadFilter& filter, DestinationConnector* upload,
                                ImapDestination* imap, const TransferItem& item, bool& look_up) {
  const auto marker = item.name.find("_Email_");
  const std::string folder = marker == std::string::npos ? std::string("INBOX") : item.name.substr(0, marker);
  if (imap) return append_to_imap(*imap, folder, item, look_up);
  if (is_m365(task.destination)) {
    // Without a connector the write fails like any failed write.
    const MigrationItem m365_item{sanitize_file_name(item.name),
                                  (filter.email_enabled ? "email::" : "file::") + item.name,
                                  {}};
    const auto started = task.app.clock->monotonic_now();
    const bool success =
        upload && upload->upload_item(m365_item, make_memory_stream(item.id), task.options.conflict_resolution)
                      .has_value();
    if (task.options.full_logging) append_trace_line(task, task.app.clock->monotonic_now() - started, success);
    return success ? ok("Success") : failed("M365 Destination Write Failed");
  }
  task.app.clock->sleep_for(200ms);
  return failed("Destination not supported for IMAP Stream");
}

AttemptResult attempt_connector_item(const UserTask& task, SourceConnector* download, DestinationConnector* upload,
                                     const TransferItem& item) {
  if (!download || !upload) {
    task.app.clock->sleep_for(400ms);
    return failed("Handlers not initialized");
  }
  // Credentials the destination refused are not offered again (repeated refusals lock accounts),
  // and the item is not read for nothing: it fails at once, as the first refused one did.
  const auto refused = [&]() -> std::optional<AttemptResult> {
    auto refusal = upload->refused_sign_in();
    if (!refusal) return std::nullopt;
    AttemptResult result = failed(fmt::format("Upload Error: {}", *refusal));
    result.final = true;
    return result;
  };
  if (auto result = refused()) return std::move(*result);
  auto stream = download->open_item(item.id);
  if (!stream) {
    log_error(kTarget, fmt::format("Fetch failed: {}", stream.error()));
    return failed(fmt::format("Fetch Error: {}", stream.error()));
  }
  const MigrationItem upload_item{sanitize_file_name(item.name), item.id, {}};
  auto uploaded = upload->upload_item(upload_item, std::move(*stream), task.options.conflict_resolution);
  if (!uploaded) {
    log_error(kTarget, fmt::format("Upload failed: {}", uploaded.error()));
    if (auto result = refused()) return std::move(*result);
    return failed(fmt::format("Upload Error: {}", uploaded.error()));
  }
  return ok("Success");
}

bool is_recorded_status(std::string_view status) {
  return status == "Success" || (status.size() >= 7 && status.starts_with("Skipped"));
}

void emit_progress(const AppContext& app, const MigrationProgress& progress) {
  try {
    if (app.emitter) app.emitter->emit("migration-progress", migration_progress_to_value(progress));
  } catch (...) {
  }
}

}  // namespace

void migrate_user(const UserTask& task) {
  RunObjects& run = *task.run;
  const WorkloadFilter filter = build_workload_filter(task.workloads, task.user.type, task.options.versions,
                                                      task.options.deleted);
  const std::vector<TransferItem> items = list_user_items(task, filter);

  const auto download = build_download_handler(task, filter);
  const auto upload = build_upload_handler(task, filter);
  // The engine's own IMAP append keeps one session for the task, logged out when this returns.
  std::optional<ImapDestination> imap_destination;
  if (task.destination == "imap") {
    const bool skip_duplicates = task.options.incremental && task.options.conflict_resolution == "skip";
    imap_destination.emplace(task.factory, imap_destination_settings(task), skip_duplicates);
  }
  const double user_total = static_cast<double>(items.size());
  double user_done = 0;
  {
    std::lock_guard lock(run.total_mutex);
    run.total_items += items.size();
  }

  for (const auto& item : items) {
    // Held through the item's bookkeeping: quitting waits for admitted items.
    const ItemTicket admitted = run.control->admit_item();
    if (!admitted) return;  // cancelled, or the program is quitting
    const StateKey key = StateDatabase::key(task.user.source, task.user.destination, item.id);
    if (run.dedup_store->contains(key)) continue;

    // An item the engine appends itself is marked before its append and recorded after it, so
    // that one still marked when a run starts (the last one was stopped between the two) is
    // looked for at the destination before it is appended again. A dry run marks nothing.
    bool look_up = false;
    if (!task.audit && imap_destination && item.stream_kind == "imap_stream") {
      look_up = run.dedup_store->is_pending(key);
      if (!look_up) (void)run.dedup_store->mark_pending(key);
    }

    std::string status = "Failed";
    std::string error;
    std::uint32_t retry_count = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      AttemptResult result;
      if (task.audit) {
        task.app.clock->sleep_for(50ms);
        result = ok("Audit Success (Dry Run)");
      } else if (item.stream_kind == "imap_stream") {
        result = attempt_imap_item(task, filter, upload.get(), imap_destination ? &*imap_destination : nullptr, item,
                                   look_up);
      } else {
        result = attempt_connector_item(task, download.get(), upload.get(), item);
      }
      if (result.success) {
        status = std::move(result.text);
        break;
      }
      status = "Failed";
      error = std::move(result.text);
      // The number of failed attempts: 1 for an item that failed at once for good.
      retry_count = static_cast<std::uint32_t>(attempt);
      if (result.final) break;
      if (attempt < kAttempts) task.app.clock->sleep_for(2s);
    }

    // Bookkeeping. The row's fields (a message-sized id among them) are cleaned before any
    // shared lock; under done_items remain, in order, the counter, the event, and under the
    // report's lock the row's time stamp and append and the state record (see RunObjects for
    // the lock order).
    const std::string row_tail =
        report_row_tail(ItemReportRow{task.user.source, item.id, item.name, status, retry_count, error});
    user_done += 1;
    const double user_progress = user_done / user_total * 100.0;
    std::lock_guard done_lock(run.done_mutex);
    run.done_items += 1;
    std::uint64_t total = 0;
    {
      std::lock_guard total_lock(run.total_mutex);
      total = run.total_items;
    }
    const double progress = static_cast<double>(run.done_items) / static_cast<double>(total) * 100.0;
    emit_progress(task.app, MigrationProgress{progress, "running", task.user.source, user_progress});
    auto report_lock = run.report_file->lock();
    run.report_file->append_row(task.app.clock->utc_now(), row_tail);
    if (is_recorded_status(status)) (void)run.dedup_store->record(key);
  }
}

}  // namespace plumeroute
