// The operations in force behind a seam, which a test may replace while the program's threads
// call them (the S.M.A.R.T. refresh runs on its own thread, unasked). Each call holds its
// operations until it returns, and a replacement waits until no call holds a test's operations:
// once it returns, nothing calls the replaced ones any more, and their owner may destroy them.
#pragma once

#include <condition_variable>
#include <mutex>

template <typename Operations>
class OperationsSlot {
 public:
  explicit OperationsSlot(Operations& fallback) : fallback_(fallback) {}
  OperationsSlot(const OperationsSlot&) = delete;
  OperationsSlot& operator=(const OperationsSlot&) = delete;

  // One call's hold, to the end of the expression that made it.
  class Call {
   public:
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (holder_) holder_->release();
    }
    Operations* operator->() const { return operations_; }

   private:
    friend class OperationsSlot;
    Call(Operations* operations, OperationsSlot* holder) : operations_(operations), holder_(holder) {}
    Operations* operations_;
    // Null for the fallback, which lives as long as the process.
    OperationsSlot* holder_;
  };

  Call acquire() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!replacement_) return Call(&fallback_, nullptr);
    ++callsInFlight_;
    return Call(replacement_, this);
  }

  // Null puts the fallback back. Waits for every call to a test's operations, to the new ones
  // too (one count serves both: tests replace rarely). Not to be called from within a call.
  void replace(Operations* operations) {
    std::unique_lock<std::mutex> guard(lock_);
    replacement_ = operations;
    drained_.wait(guard, [this] { return callsInFlight_ == 0; });
  }

 private:
  void release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      --callsInFlight_;
    }
    drained_.notify_all();
  }

  Operations& fallback_;
  std::mutex lock_;
  std::condition_variable drained_;
  Operations* replacement_ = nullptr;
  int callsInFlight_ = 0;
};
