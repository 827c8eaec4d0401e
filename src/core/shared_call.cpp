#include "core/shared_call.hpp"

namespace tolvane {

void SharedCall::run(const std::function<nlohmann::json()>& work, CommandReply reply) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      waiting_.push_back(std::move(reply));
      return;
    }
    running_ = true;
  }
  nlohmann::json value;
  std::exception_ptr fault;
  try {
    value = work();
  } catch (...) {
    fault = std::current_exception();
  }
  // The work ends before any reply is given: a call a reply leads to runs it afresh.
  std::vector<CommandReply> replies;
  {
    std::lock_guard lock(mu_);
    replies.swap(waiting_);
    running_ = false;
  }
  reply(fault, value);
  for (const CommandReply& waiter : replies) waiter(fault, value);
}

std::size_t SharedCall::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace tolvane
