#include <unistd.h>

#include <mutex>

#include "platform/platform.hpp"
#include "platform/process_query.hpp"

namespace tolvane::platform {

namespace {
std::mutex query_mu;
std::function<std::optional<bool>(const std::string&)> query_probe;
}  // namespace

void set_process_query_for_tests(std::function<std::optional<bool>(const std::string&)> probe) {
  std::lock_guard lock(query_mu);
  query_probe = std::move(probe);
}

std::optional<bool> query_process_running(const std::string& image_name) {
  {
    std::lock_guard lock(query_mu);
    if (query_probe) return query_probe(image_name);
  }
  // The scan below treats an unreadable /proc as "nothing runs"; here that is a failure.
  if (::access("/proc/self/cmdline", R_OK) != 0) return std::nullopt;
  return is_process_running(image_name);
}

}  // namespace tolvane::platform
