// A cancellation signal shared between whoever learns that work is no longer wanted (a client
// that closed its connection) and the asynchronous calls made for it (plugin calls), which
// register what cancels them. Thread-safe; the callbacks run once, on the cancelling thread, or
// at once on the registering thread when the token has already fired.
#pragma once

#include <functional>
#include <vector>

#include "pkg/helpers/mutex.h"
#include "pkg/helpers/thread_annotations.h"

namespace helmix {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Fires the token: every registered callback runs once (outside the token's lock). Later
  // calls do nothing.
  void Cancel() {
    std::vector<std::function<void()>> run;
    {
      MutexLock l(mu_);
      if (cancelled_) {
        return;
      }
      cancelled_ = true;
      run.swap(callbacks_);
    }
    for (auto& f : run) {
      f();
    }
  }
  bool Cancelled() const {
    MutexLock l(mu_);
    return cancelled_;
  }
  // Runs `f` when the token fires, or at once when it has fired already.
  void OnCancel(std::function<void()> f) {
    {
      MutexLock l(mu_);
      if (!cancelled_) {
        callbacks_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  mutable Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

}  // namespace helmix
