// A stand-in for a program the launcher starts (the SKSE loader): it writes the arguments it was
// given, as `echo` would, into "loader-ran" in its working folder, and ends. The file appears
// whole and closed (written under another name, then renamed), so a test that sees it may read
// or delete it at once; on Windows a file still open here could not be deleted.
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  {
    std::ofstream out("loader-ran.part", std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
    out << "\n";
    if (!out) return 1;
  }
  std::remove("loader-ran");  // Windows renames onto no existing file
  return std::rename("loader-ran.part", "loader-ran") == 0 ? 0 : 1;
}
