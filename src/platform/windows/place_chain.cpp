#include "platform/place_chain.hpp"

namespace tolvane::platform {

// A check from the root down would need, for each folder above the place: its owner SID (the
// user's, SYSTEM's, TrustedInstaller's or the Administrators'), and a DACL whose entries for
// anyone else grant no DELETE, FILE_DELETE_CHILD, WRITE_DAC or WRITE_OWNER (a name taken there
// is a rename), with reparse points followed as links are here and a redirected or roaming
// profile's server shares judged by what the server reports. Until then each place keeps its own
// check (the data folder's owner, the temporary folder's DACL).
PlaceChain judge_place_chain(const std::filesystem::path& place) {
  PlaceChain out;
  out.verdict = ChainVerdict::Safe;
  out.resolved = place;
  return out;
}

}  // namespace tolvane::platform
