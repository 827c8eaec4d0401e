/*
 * Wraps the handlers of the commands in GATED so that each run first asks stored_settings_in_force
 * and, when that fails, answers with its message instead of running. The wrapping is done once, in
 * gate_on_held_store, while the question is put again at every call. The table feeds both the
 * wrapping and the published name list, so a new entry reaches both.
 */
#include "shell/held_store_gate.hpp"

#include <algorithm>

#include "core/events.hpp"
#include "core/settings.hpp"

namespace tolvane {

namespace {

using nlohmann::json;

// How a command tells the page it did nothing.
enum class Refusal {
  Success,   // {"success": false, "error": …}
  Ok,        // {"ok": false, "error": …}
  Complete,  // answers null; the outcome is the install:complete event
};

struct Gated {
  const char* name;
  Refusal refusal;
};

// Each makes, installs into, registers or starts from a folder the settings name, or writes the
// game's settings files there.
constexpr Gated GATED[] = {
    {"game_create_isolated", Refusal::Success},
    {"install_start", Refusal::Complete},
    {"install_skse", Refusal::Success},
    {"install_masters", Refusal::Success},
    {"install_mo2_only", Refusal::Success},
    {"mo2_open", Refusal::Success},
    {"folder_open", Refusal::Success},
    {"launch_skse", Refusal::Success},
    {"graphics_save", Refusal::Ok},
    {"graphics_save_fov", Refusal::Ok},
    {"hotkeys_save", Refusal::Ok},
    {"game_hotkeys_save", Refusal::Ok},
};

json refusal_answer(Refusal refusal, const std::string& why) {
  switch (refusal) {
    case Refusal::Success: return json{{"error", why}, {"success", false}};
    case Refusal::Ok: return json{{"error", why}, {"ok", false}};
    case Refusal::Complete:
      // The null returned next carries no reason, so this event is where the page learns why.
      emit_event("install:complete", json{{"error", why}, {"success", false}});
      return nullptr;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& held_store_gated_commands() {
  // Built on the first call and kept from then on, so the returned reference stays valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Gated& g : GATED) out.emplace_back(g.name);
    return out;
  }();
  return names;
}

std::vector<CommandSpec> gate_on_held_store(std::vector<CommandSpec> commands) {
  for (CommandSpec& cmd : commands) {
    const Gated* gated = std::find_if(std::begin(GATED), std::end(GATED),
                                      [&](const Gated& g) { return cmd.name == g.name; });
    // Commands outside the table keep their handlers unchanged.
    if (gated == std::end(GATED)) continue;
    const Refusal refusal = gated->refusal;
    if (cmd.body) {
      // The capture moves the old handler out before the assignment puts the wrapper in its place.
      // A handler that was empty stays empty.
      cmd.body = [refusal, body = std::move(cmd.body)](const CommandArgs& args) -> json {
        if (Status in_force = stored_settings_in_force(); !in_force) return refusal_answer(refusal, in_force.error().message);
        return body(args);
      };
    }
    if (cmd.replying) {
      cmd.replying = [refusal, replying = std::move(cmd.replying)](const CommandArgs& args, CommandReply reply) {
        // The answer must go through reply here, since replying is not run.
        if (Status in_force = stored_settings_in_force(); !in_force)
          return reply(nullptr, refusal_answer(refusal, in_force.error().message));
        replying(args, std::move(reply));
      };
    }
  }
  return commands;
}

}  // namespace tolvane
