// The shell tests' child-process helper, built into this suite too for the whole-flow tests that
// start tolvane-headless.
#include "shell/child_process.cpp"
