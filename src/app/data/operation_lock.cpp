/*
 * Keeps one process-wide busy flag, the holder's name and a take counter behind a single mutex.
 * Every take ends in TakeLocked and every release in ReleaseLocked, so flag, name and counter stay
 * consistent and waiters are woken on each release. A guard remembers the counter value of its own
 * take and compares it before releasing.
 */
#include "app/data/operation_lock.hpp"

#include <condition_variable>
#include <mutex>

#include "cvnlib/log.hpp"

namespace app::data {
namespace {

constexpr const char* kLockedCode = "S005";

std::mutex g_lock_mu;                // GlOperationLockMutex
std::condition_variable g_released;  // notified whenever the lock is given back
bool g_locked = false;               // GlOperationLocked
std::string g_owner;                 // GlOperationLockOwner
// Counts successful takes, so a guard can tell its own hold from a later one.
uint64_t g_generation = 0;

// The caller must already hold g_lock_mu and have seen g_locked false; std::mutex is not
// recursive, so it cannot be locked again here.
void TakeLocked(std::string_view name, uint64_t* generation) {
  g_locked = true;
  g_owner = std::string(name);
  ++g_generation;
  if (generation) *generation = g_generation;
  cvnlib::LOGDebug("Success lock by [%s]", name);
}

cvnlib::Err Take(std::string_view name, uint64_t* generation) {
  std::lock_guard lock(g_lock_mu);
  if (g_locked) {
    cvnlib::LOGDebug("Lock Failed [%s]", name);
    return cvnlib::NewErrByCode(kLockedCode, cvnlib::Format("Locked Operation [%s]", g_owner));
  }
  TakeLocked(name, generation);
  return std::nullopt;
}

void ReleaseLocked() {
  g_locked = false;
  cvnlib::LOGDebug("Unlock %s ", g_owner);
  g_owner.clear();
  g_released.notify_all();
}

}  // namespace

cvnlib::Err LockOperation(std::string_view name) { return Take(name, nullptr); }

void WaitLockOperation(std::string_view name) {
  std::unique_lock lock(g_lock_mu);
  // notify_all may wake several waiters, but the predicate is tested again under the mutex, so one
  // proceeds and the rest sleep on.
  g_released.wait(lock, [] { return !g_locked; });
  TakeLocked(name, nullptr);
}

void UnlockOperation() {
  std::lock_guard lock(g_lock_mu);
  ReleaseLocked();
}

bool IsOperationLocked() {
  std::lock_guard lock(g_lock_mu);
  return g_locked;
}

std::string OperationLockOwner() {
  std::lock_guard lock(g_lock_mu);
  return g_owner;
}

OperationLockGuard::OperationLockGuard(std::string_view name) { error_ = Take(name, &generation_); }

OperationLockGuard::~OperationLockGuard() { Release(); }

void OperationLockGuard::Release() {
  if (error_ || released_) return;
  released_ = true;
  std::lock_guard lock(g_lock_mu);
  // If this guard took generation 5, UnlockOperation freed it and another caller took generation
  // 6, then 6 != 5 and the newer hold stays.
  if (g_locked && g_generation == generation_) ReleaseLocked();
}

}  // namespace app::data
