/*
 * Supplies random numbers through a replaceable process-wide source. The system source takes
 * secure bytes straight from OpenSSL and general draws from a locked generator seeded once at
 * construction. The scripted source serves queued values first and then fixed ones, under one
 * mutex. The slot is never empty: setting null puts a fresh system source in it.
 */
#include "platform/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <random>

namespace platform {

struct SystemRandomSource::State {
  // Guards gen, since each draw changes the generator's state.
  std::mutex mu;
  std::mt19937_64 gen;
};

SystemRandomSource::SystemRandomSource() : state_(std::make_unique<State>()) {
  uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
    seed = std::random_device{}();
  state_->gen.seed(seed);
}

// Defined here because unique_ptr needs the complete State to destroy it.
SystemRandomSource::~SystemRandomSource() = default;

size_t SystemRandomSource::SecureBytes(uint8_t* out, size_t n, std::string* error) {
  if (n == 0) return 0;
  // RAND_bytes counts in int, so a larger n is refused rather than narrowed. The result is all or
  // nothing: n or 0.
  if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(out, static_cast<int>(n)) != 1) {
    if (error) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      *error = buf;
    }
    return 0;
  }
  return n;
}

uint64_t SystemRandomSource::Uniform(uint64_t bound) {
  if (bound == 0) return 0;
  std::lock_guard lock(state_->mu);
  // Both ends of the distribution are inclusive, hence bound - 1; a bound of 0 would wrap there
  // and has returned above.
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(state_->gen);
}

void ScriptedRandomSource::PushSecure(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  secure_.insert(secure_.end(), bytes.begin(), bytes.end());
}

void ScriptedRandomSource::PushUniform(std::vector<uint64_t> values) {
  std::lock_guard lock(mu_);
  uniform_.insert(uniform_.end(), values.begin(), values.end());
}

void ScriptedRandomSource::FailSecure(size_t limit, std::string error) {
  std::lock_guard lock(mu_);
  fail_ = true;
  fail_limit_ = limit;
  fail_error_ = std::move(error);
}

size_t ScriptedRandomSource::SecureBytes(uint8_t* out, size_t n, std::string* error) {
  std::lock_guard lock(mu_);
  size_t i = 0;
  for (; i < n && !secure_.empty(); ++i) {
    out[i] = secure_.front();
    secure_.pop_front();
  }
  if (i == n) return n;
  // The limit counts the scripted bytes too. With n = 4, two bytes queued and a limit of 3, one
  // zero is added and 3 is returned. A request the queue fills completely has already returned
  // without an error.
  size_t limit = fail_ ? fail_limit_ : n;
  for (; i < n && i < limit; ++i) out[i] = 0;
  if (fail_ && !fail_error_.empty() && error) *error = fail_error_;
  return i;
}

uint64_t ScriptedRandomSource::Uniform(uint64_t bound) {
  std::lock_guard lock(mu_);
  // Returns before the queue is touched, so a zero bound uses up no scripted value.
  if (bound == 0) return 0;
  if (uniform_.empty()) return 0;
  const uint64_t v = uniform_.front();
  uniform_.pop_front();
  // A scripted 7 with bound 5 gives 2.
  return v % bound;
}

namespace {
std::mutex g_random_mu;
std::shared_ptr<RandomSource>& RandomSlot() {
  static std::shared_ptr<RandomSource> slot = std::make_shared<SystemRandomSource>();
  return slot;
}
}  // namespace

RandomSource& GetRandomSource() {
  std::lock_guard lock(g_random_mu);
  return *RandomSlot();
}

std::shared_ptr<RandomSource> SetRandomSource(std::shared_ptr<RandomSource> source) {
  std::lock_guard lock(g_random_mu);
  auto previous = RandomSlot();
  RandomSlot() = source ? std::move(source) : std::make_shared<SystemRandomSource>();
  return previous;
}

}  // namespace platform
