// The base of every simulated device on a pseudo-terminal: it holds the master side (the
// program under test opens the slave by its path), reads in a thread of its own and hands what
// arrived to the device, writes replies (whole or in pieces with gaps, as a slow line delivers
// them), and records events for an observer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cvnlib/format.hpp"
#include "platform/pty.hpp"

namespace sim {

using KMs = std::chrono::milliseconds;

class PtyDevice {
 public:
  virtual ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& port_path() const { return path_; }
  // Each event as one line as it happens ("<< F2 00 ..." received, ">> 06" sent, notes).
  void SetObserver(std::function<void(const std::string&)> observer);
  // Stops the thread (the destructor does too).
  void Stop();
  // The next replies sent by SendSplit go out in pieces of these sizes with `gap` after each
  // (the rest whole).
  void SplitReplies(std::vector<size_t> sizes, std::chrono::milliseconds gap);

 protected:
  // `readWait`: the longest one read of the thread waits before it looks whether to stop.
  explicit PtyDevice(KMs readWait = KMs(10)) : read_wait_(readWait) {}
  bool OpenPty(std::string* error);
  void Start();
  // Called by the thread with bytes gathered so far; consumes what it handled.
  virtual void Consume(cvnlib::Bytes& pending) = 0;
  void Send(const cvnlib::Bytes& bytes);
  // Writes the bytes in the pieces SplitReplies set.
  void SendSplit(const cvnlib::Bytes& bytes);
  bool Pause(KMs d);  // false when stopped
  void Note(const std::string& line);
  // The device goes away: the line hangs up and the thread ends.
  void HangUp();

  mutable std::mutex mu_;

 private:
  void Run();
  KMs read_wait_;
  std::unique_ptr<platform::PtyPair> pty_;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex observer_mu_;
  std::function<void(const std::string&)> observer_;
  std::mutex split_mu_;
  std::vector<size_t> split_;
  KMs gap_{0};
};

// A simulated device that answers from a state and a list of faults, both plain data a test
// changes while the device runs (under the device's lock).
template <class Device, class StateT, class FaultT>
class StatefulPtyDevice : public PtyDevice {
 public:
  // Opens the pty and starts the device in `initial`; nullptr (and `error`) when no pty opens.
  static std::unique_ptr<Device> Open(StateT initial = {}, std::string* error = nullptr) {
    std::unique_ptr<Device> d(new Device());
    if (!d->OpenPty(error)) return nullptr;
    d->state_ = std::move(initial);
    d->Start();
    return d;
  }

  void AddFault(FaultT f) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(std::move(f));
  }
  void Update(const std::function<void(StateT&)>& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(state_);
  }
  StateT State() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }

 protected:
  StatefulPtyDevice() = default;

  StateT state_;
  std::vector<FaultT> faults_;
};

}  // namespace sim
