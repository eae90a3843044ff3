// A shared stop request: a reference-counted atomic boolean that starts false
// and is only ever set to true. One party sets it, another reads it.
// Nothing here fails.
#pragma once

#include <atomic>
#include <memory>

namespace tarnlink {

class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true, std::memory_order_release); }
  bool is_set() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tarnlink
