// Whose a process in the system's list is: only the player's own processes count when the
// launcher asks whether the game runs. Another account's game (fast user switching, a second
// session) must not make PLAY wait for it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace tolvane::platform {

// What the system's process list told of one process.
struct ListedProcess {
  std::optional<std::uint32_t> session;  // its session, where the list gives one
  enum class User { ThePlayer, Another, NotTold };
  User user = User::NotTold;  // its account, where the list gives one
};

// What opening the process with limited query rights and reading its token's user gave.
enum class LimitedLook { ThePlayers, Another, NotOpened };

// Whether the process counts as the player's: never when it runs in another session than the
// launcher; else as the list tells its account; a process the list does not tell is the player's
// only when look() (asked then alone) opens it and finds the player's token, which every process
// of the player's own account allows, elevated ones included.
bool counts_as_the_players(const ListedProcess& process, std::optional<std::uint32_t> own_session,
                           const std::function<LimitedLook()>& look);

}  // namespace tolvane::platform
