// Build-time generator: writes a C++ source holding the bytes of the given files and a table
// naming them. Usage: embedgen OUT.cpp NAMESPACE BASE|- FILE...
// Names are relative to BASE for files below it, else the file's base name.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: embedgen OUT NAMESPACE BASE|- FILE...\n";
    return 2;
  }
  std::string out_path = argv[1], ns = argv[2], base = argv[3];
  std::ostringstream o;
  o << "#include \"core/embedded.hpp\"\nnamespace " << ns << " {\nnamespace {\n";
  std::vector<std::string> names;
  for (int i = 4; i < argc; ++i) {
    std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "embedgen: cannot read " << path << "\n";
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Files under BASE keep their path below it; any other file (BASE "-", or a file generated
    // into the build tree) is named by its base name.
    std::string name = path;
    if (base != "-" && name.rfind(base + "/", 0) == 0) name = name.substr(base.size() + 1);
    else {
      auto slash = name.find_last_of('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
    }
    names.push_back(name);
    o << "const unsigned char d" << (i - 4) << "[] = {";
    for (std::size_t k = 0; k < data.size(); ++k) {
      if (k % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(data[k])) << ",";
    }
    o << "0};\nconst std::size_t n" << (i - 4) << " = " << data.size() << ";\n";
  }
  o << "const tolvane::EmbeddedFile files[] = {\n";
  for (std::size_t i = 0; i < names.size(); ++i)
    o << "  {\"" << names[i] << "\", std::string_view(reinterpret_cast<const char*>(d" << i << "), n" << i
      << ")},\n";
  if (names.empty()) o << "  {\"\", std::string_view()},\n";
  o << "};\n}  // namespace\nconst tolvane::EmbeddedTable& table() {\n  static const tolvane::EmbeddedTable t{files, "
    << names.size() << "};\n  return t;\n}\n}  // namespace " << ns << "\n";
  std::string text = o.str();
  // Rewrite only when the content changed, so dependants are not rebuilt for nothing.
  std::ifstream old(out_path, std::ios::binary);
  if (old) {
    std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == text) return 0;
  }
  std::ofstream f(out_path, std::ios::binary | std::ios::trunc);
  f << text;
  return f ? 0 : 1;
}
