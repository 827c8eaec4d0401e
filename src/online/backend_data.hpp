// The backend's live data for the page: server status, the selected server's information (asked
// with the player's session) and the mod list. Failures are folded into the answers, never raised.
#pragma once
#include <nlohmann/json.hpp>

namespace tolvane {

// The /api/status object with "ok" true, or {"ok": false} on any failure or a non-object reply.
nlohmann::json api_status();
// The /api/serverinfo reply as received (any JSON value), or null on any failure. The session goes
// in the x-session header, and only to an address that passes the URL check.
nlohmann::json api_serverinfo();
// {"ok": true, "items": [...]} ([] for a reply that is not an array) or {"ok": false, "error"}.
nlohmann::json api_modlist();

}  // namespace tolvane
