// The operation lock: one operation at a time works on the payment terminal. The busy flag
// and the holder's name are tested and set together under one mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cvnlib/errors.hpp"

namespace app::data {

// Takes the lock under `name`; S005 "Locked Operation [<holder>]" when it is held.
[[nodiscard]] cvnlib::Err LockOperation(std::string_view name);
// Takes the lock under `name`, waiting for as long as another holds it.
void WaitLockOperation(std::string_view name);
// Releases the lock whoever holds it (releasing a free lock is harmless).
void UnlockOperation();
// GlOperationLocked and GlOperationLockOwner, read under the mutex.
bool IsOperationLocked();
std::string OperationLockOwner();

// Takes the lock for a scope and releases it at the end, but only when it took the lock and
// the lock has not been released and taken by someone else since.
class OperationLockGuard {
 public:
  explicit OperationLockGuard(std::string_view name);
  ~OperationLockGuard();
  OperationLockGuard(const OperationLockGuard&) = delete;
  OperationLockGuard& operator=(const OperationLockGuard&) = delete;

  bool Owns() const { return !error_.has_value(); }
  // The S005 error when the lock was held by another.
  const cvnlib::Err& Error() const { return error_; }
  // Releases early (no-op when not owned or already released).
  void Release();

 private:
  cvnlib::Err error_;
  uint64_t generation_ = 0;
  bool released_ = false;
};

}  // namespace app::data
