// The launcher's run routine: builds the context, opens the window and runs its event loop on the
// main thread until the window closes.
#pragma once

namespace tolvane {

// Returns the process exit code: 0 when the window was closed.
int run();

}  // namespace tolvane
