// The server's manifest and client-files version from the community backend. The last good
// manifest body is kept on disk per server, and asked for again with its digest as entity tag so
// that an unchanged manifest costs one short exchange.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/install_plan.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// "manifest-cache-<id>.json" for a server that needs a server query, else "manifest-cache.json".
std::string manifest_cache_name();
fs::path manifest_cache_path();
// The entity tag of cached bytes: the quoted lower-case SHA-256.
std::string manifest_entity_tag(std::string_view bytes);

// The manifest (cache revalidated with If-None-Match), or the NetError of the exchange. On success
// a gameExes array replaces ACCEPTED_EXE_DIGESTS. Blocking.
NetResult<nlohmann::json> fetch_server_manifest();
// The same exchange read straight into the install plan (see read_install_plan), for a manifest
// of any size. Blocking.
NetResult<InstallPlan> fetch_server_plan();
// The backend's client-files version; nothing on any failure. Blocking.
std::optional<std::string> fetch_server_client_version();

}  // namespace tolvane
