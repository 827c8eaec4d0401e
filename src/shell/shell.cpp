#include "shell/shell.hpp"

namespace tolvane {

bool is_external_link_scheme(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "mailto:", "tel:"})
    if (url.rfind(scheme, 0) == 0) return true;
  return false;
}

}  // namespace tolvane
