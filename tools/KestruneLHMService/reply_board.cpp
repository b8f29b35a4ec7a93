/*
 * Keeps the latest reply behind a shared pointer. Publish allocates the new reply before locking,
 * so the lock covers only a pointer swap, and a reader's held pointer keeps an older reply alive.
 */
#include "tools/KestruneLHMService/reply_board.h"

namespace kestrune::lhm_standin {

ReplyBoard::ReplyBoard(std::string initial) : latest_(std::make_shared<const std::string>(std::move(initial))) {}

void ReplyBoard::Publish(std::string reply) {
  auto next = std::make_shared<const std::string>(std::move(reply));
  std::lock_guard lock(mutex_);
  latest_ = std::move(next);
}

std::shared_ptr<const std::string> ReplyBoard::Latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

}  // namespace kestrune::lhm_standin
