// Random numbers behind one seam: the secure source (OpenSSL's RAND_bytes) for key
// component choices, and the general-purpose generator for everything that needs no secrecy.
// Tests swap in a scripted source to pin the draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with up to `n` cryptographically secure bytes and returns how many it
  // filled; on a failure `error` (when given) gets the reason.
  virtual size_t SecureBytes(uint8_t* out, size_t n, std::string* error) = 0;
  // A general-purpose integer in [0, bound) (0 for a bound of 0).
  virtual uint64_t Uniform(uint64_t bound) = 0;
};

// The real source: RAND_bytes, and a 64-bit Mersenne twister seeded from the secure source.
class SystemRandomSource : public RandomSource {
 public:
  SystemRandomSource();
  ~SystemRandomSource() override;
  size_t SecureBytes(uint8_t* out, size_t n, std::string* error) override;
  uint64_t Uniform(uint64_t bound) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A test double that hands out scripted values first and then falls back to fixed ones.
class ScriptedRandomSource : public RandomSource {
 public:
  // Queues secure bytes (consumed in order across calls).
  void PushSecure(std::vector<uint8_t> bytes);
  // Queues general-purpose draws (each taken modulo the bound).
  void PushUniform(std::vector<uint64_t> values);
  // After the queue is empty: SecureBytes fills only `limit` bytes (default all) with 0x00
  // and reports `error` when it is non-empty.
  void FailSecure(size_t limit, std::string error);

  size_t SecureBytes(uint8_t* out, size_t n, std::string* error) override;
  uint64_t Uniform(uint64_t bound) override;

 private:
  std::mutex mu_;
  std::deque<uint8_t> secure_;
  std::deque<uint64_t> uniform_;
  bool fail_ = false;
  size_t fail_limit_ = 0;
  std::string fail_error_;
};

// The process-wide source (a SystemRandomSource unless a test set another).
RandomSource& GetRandomSource();
// Replaces the process-wide source; nullptr restores the real one. Returns the previous one.
std::shared_ptr<RandomSource> SetRandomSource(std::shared_ptr<RandomSource> source);

}  // namespace platform
