/*
 * Turns the workloads section of a job's JSON into a WorkloadFilter. It starts from the default
 * filter and sets each workload's switch and dates from that workload's own entry, then, while the
 * workload is still off, from the flat keys of the "users" group. Email and document take both
 * switch and dates from either place, calendar takes dates only from its entry, and contact and
 * task have only a switch. A value of the wrong JSON type reads as false or as an empty date.
 */
#include "engine/engine.h"

namespace plumeroute {

namespace {

// A member of an object; nothing when the value is not an object or has no such key.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
  // Null-tolerant, so lookups chain through missing levels, as member(member(&workloads, "users"),
  // "enabled") does.
  if (!value || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

bool is_true(const nlohmann::json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::string date_text(const nlohmann::json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// One dated workload ("email" or "document") with its fallback in the "users" group.
void read_dated(const nlohmann::json& workloads, std::string_view key, std::string_view users_switch,
                std::string_view users_date_filter, std::string_view users_from, std::string_view users_to,
                bool& enabled, std::string& from, std::string& to) {
  if (const auto* entry = member(&workloads, key)) {
    enabled = is_true(member(entry, "enabled"));
    // Dates are read only when the entry's dateFilter is true; otherwise from and to keep what the
    // filter already held.
    if (is_true(member(entry, "dateFilter"))) {
      from = date_text(member(entry, "from"));
      to = date_text(member(entry, "to"));
    }
  }
  const auto* users = member(&workloads, "users");
  // The group applies only while the workload is still off and the group itself is enabled, and
  // its dates then replace any the entry set. Example: email off, and users with enabled, email
  // and emailDateFilter true and emailFrom "x", gives email enabled, from "x" and an empty to.
  if (!enabled && is_true(member(users, "enabled"))) {
    enabled = is_true(member(users, users_switch));
    if (is_true(member(users, users_date_filter))) {
      from = date_text(member(users, users_from));
      to = date_text(member(users, users_to));
    }
  }
}

void read_switch(const nlohmann::json& workloads, std::string_view key, bool& enabled) {
  if (const auto* entry = member(&workloads, key)) enabled = is_true(member(entry, "enabled"));
  const auto* users = member(&workloads, "users");
  if (!enabled && is_true(member(users, "enabled"))) enabled = is_true(member(users, key));
}

}  // namespace

WorkloadFilter build_workload_filter(const nlohmann::json& workloads, const std::string& resource_type,
                                     bool migrate_versions, bool migrate_deleted) {
  auto filter = WorkloadFilter::make_default();
  filter.resource_type = resource_type;
  filter.migrate_versions = migrate_versions;
  filter.migrate_deleted = migrate_deleted;
  read_dated(workloads, "email", "email", "emailDateFilter", "emailFrom", "emailTo", filter.email_enabled,
             filter.email_from, filter.email_to);
  read_dated(workloads, "document", "document", "documentDateFilter", "documentFrom", "documentTo",
             filter.document_enabled, filter.document_from, filter.document_to);
  // Calendar dates come only from the calendar entry.
  if (const auto* entry = member(&workloads, "calendar")) {
    filter.calendar_enabled = is_true(member(entry, "enabled"));
    if (is_true(member(entry, "dateFilter"))) {
      filter.calendar_from = date_text(member(entry, "from"));
      filter.calendar_to = date_text(member(entry, "to"));
    }
  }
  // The users group can switch the calendar on but never supplies calendar dates.
  if (!filter.calendar_enabled && is_true(member(member(&workloads, "users"), "enabled"))) {
    filter.calendar_enabled = is_true(member(member(&workloads, "users"), "calendar"));
  }
  read_switch(workloads, "contact", filter.contact_enabled);
  read_switch(workloads, "task", filter.task_enabled);
  return filter;
}

}  // namespace plumeroute
