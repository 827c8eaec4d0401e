// Files built into the program: each generated table maps a file name to its bytes.
#pragma once
#include <cstddef>
#include <string_view>

namespace tolvane {

struct EmbeddedFile {
  std::string_view name;  // "/"-separated, relative to the embedded folder
  std::string_view bytes;
};

struct EmbeddedTable {
  const EmbeddedFile* files;
  std::size_t count;
  const EmbeddedFile* find(std::string_view name) const {
    for (std::size_t i = 0; i < count; ++i)
      if (files[i].name == name) return &files[i];
    return nullptr;
  }
};

}  // namespace tolvane

namespace tolvane::embedded_catalogue {
const tolvane::EmbeddedTable& table();
}
