// A stand-in for a program the launcher starts (the SKSE loader): it writes the arguments it was
// given, as `echo` would, into "loader-ran" in its working folder, and ends.
#include <fstream>

int main(int argc, char** argv) {
  std::ofstream out("loader-ran", std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
  out << "\n";
  return out ? 0 : 1;
}
