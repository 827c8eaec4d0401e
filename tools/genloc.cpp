// Build-time generator: writes the page's en_loc.js from the message document, so the page and
// the native side show the same texts. Output: "window.EN_LOC = " + compact sorted JSON + ";\n".
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: genloc IN.json OUT.js\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("launcher")) {
    std::cerr << "genloc: " << argv[1] << " has no launcher section\n";
    return 1;
  }
  std::string out = "window.EN_LOC = " + doc["launcher"].dump() + ";\n";
  std::ifstream old(argv[2], std::ios::binary);
  if (old) {
    std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == out) return 0;
  }
  std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
  f << out;
  return f ? 0 : 1;
}
