/*
 * Answers a page call at most once: copies of a Reply share one State, whose take() hands the
 * deliverer to the first answer and null to later ones; when the last copy goes, a deliverer never
 * taken gets CALL_DROPPED_ERROR.
 */
#include <mutex>
#include <utility>

#include "shell/shell.h"

namespace vlm_print_server::shell {

struct Reply::State {
  explicit State(std::function<void(CallResult)> d) : deliver(std::move(d)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (deliver) deliver(std::unexpected(std::string(CALL_DROPPED_ERROR)));
  }
  // Takes the deliverer out, so that exactly one answer gets it.
  std::function<void(CallResult)> take() {
    std::lock_guard lock(mutex);
    return std::exchange(deliver, nullptr);
  }
  std::mutex mutex;
  std::function<void(CallResult)> deliver;
};

Reply::Reply(std::function<void(CallResult)> deliver)
    : state_(std::make_shared<State>(std::move(deliver))) {}

void Reply::operator()(CallResult result) const {
  // A default-made Reply drops answers and counts as answered.
  if (!state_) return;
  if (auto deliver = state_->take()) deliver(std::move(result));
}

bool Reply::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->deliver;
}

}  // namespace vlm_print_server::shell
