// A GUI-subsystem program, like the launcher's window, that meets an unrecoverable fault: an
// exception nobody catches, which the launcher's fault handler turns into its fail-fast end.
#include <stdexcept>

#include "shell/startup.hpp"

int main() {
  tolvane::install_fail_fast_handler();
  throw std::runtime_error("the fault's own message");
}
