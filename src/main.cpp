// Entry of the launcher: faults end the process with their message, then the window runs.
#include "shell/app.hpp"
#include "shell/startup.hpp"

int main() {
  tolvane::set_up_process();
  return tolvane::run();
}
