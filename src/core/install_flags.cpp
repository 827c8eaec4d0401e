#include "core/install_flags.hpp"

namespace tolvane {

std::atomic<bool> INSTALL_BUSY{false};
std::atomic<bool> INSTALL_CANCEL{false};

}  // namespace tolvane
