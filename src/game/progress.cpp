/*
 * Builds the install status as a JSON object and emits it as an event; the sender takes its
 * payload from the builder, so both share one set of fields.
 */
#include "game/progress.hpp"

#include <utility>

#include "core/events.hpp"

namespace tolvane {

nlohmann::json install_progress_payload(std::string_view phase, std::string file, std::uint64_t index,
                                        std::uint64_t total) {
  nlohmann::json payload = nlohmann::json::object();
  // Copied into an owned string, so the payload stays valid after the text behind the caller's
  // view is gone.
  payload["phase"] = std::string(phase);
  payload["file"] = std::move(file);
  payload["index"] = index;
  payload["total"] = total;
  payload["skipped"] = false;
  return payload;
}

void emit_install_progress(std::string_view phase, std::string file, std::uint64_t index,
                           std::uint64_t total) {
  emit_event("install:progress", install_progress_payload(phase, std::move(file), index, total));
}

}  // namespace tolvane
