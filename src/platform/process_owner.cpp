/*
 * Settles whose a process is by the cheapest evidence first: the session, then the listed account,
 * and look() only when neither decides.
 */
#include "platform/process_owner.hpp"

namespace tolvane::platform {

bool counts_as_the_players(const ListedProcess& process, std::optional<std::uint32_t> own_session,
                           const std::function<LimitedLook()>& look) {
  // A session missing on either side rules nothing out.
  if (process.session && own_session && *process.session != *own_session) return false;
  switch (process.user) {
    case ListedProcess::User::ThePlayer:
      return true;
    case ListedProcess::User::Another:
      return false;
    case ListedProcess::User::NotTold:
      break;
  }
  return look && look() == LimitedLook::ThePlayers;
}

}  // namespace tolvane::platform
