/*
 * Answers whether a program of a given name is running and, unlike is_process_running, passes on
 * nullopt when the process list cannot be read.
 */
#include "platform/process_query.hpp"

#include <mutex>

#include "platform/platform.hpp"

namespace tolvane::platform {

namespace detail {
std::optional<bool> snapshot_has_process(const std::string& image_name);
}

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
    // The probe runs with query_mu held, so it must not call either function here.
    std::lock_guard lock(query_mu);
    if (query_probe) return query_probe(image_name);
  }
  return detail::snapshot_has_process(image_name);
}

}  // namespace tolvane::platform
