#pragma once
// The machine identifier that the stored-configuration key is derived from: the content of the
// machine-id file (the setting "machine.id_file") with white space trimmed from both ends.

#include <optional>
#include <string>

#include "core/settings.h"

namespace plumeroute {

// The trimmed identifier, or nothing when the file cannot be read or holds a NUL byte. An
// empty file gives the empty identifier, which is a valid one.
[[nodiscard]] std::optional<std::string> read_machine_id(const Settings& settings);

}  // namespace plumeroute
