#include "support/support.hpp"

namespace tolvane::test {

// The Linux test programs use the system's 7-Zip and xdelta3, found on the PATH as they are.
void put_shipped_tools_on_path() {}

}  // namespace tolvane::test
