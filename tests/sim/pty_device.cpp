/*
 * Runs the master side of a pseudo-terminal: a worker thread appends what it reads to one buffer,
 * and the derived class takes out what it can use, leaving an unfinished message for the next
 * read. OpenPty has to succeed before Start, because the thread reads the pty at once. The stop
 * flag ends the read loop and cuts a Pause short.
 */
#include "sim/pty_device.hpp"

#include <algorithm>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr KMs kSlice{10};

std::string Hex(const cvnlib::Bytes& b) { return cvnlib::Format("% X", b); }

}  // namespace

PtyDevice::~PtyDevice() { Stop(); }

bool PtyDevice::OpenPty(std::string* error) {
  std::string why;
  pty_ = platform::PtyPair::Open(&why);
  if (!pty_) {
    if (error) *error = why;
    return false;
  }
  path_ = pty_->slave_path();
  return true;
}

void PtyDevice::Start() {
  thread_ = std::thread([this] { Run(); });
}

// May be called repeatedly. A derived destructor has to call it first, since the thread calls the
// virtual Consume and uses derived members.
void PtyDevice::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PtyDevice::HangUp() {
  stop_ = true;
  pty_->Close();
}

void PtyDevice::SetObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(observer_mu_);
  observer_ = std::move(observer);
}

void PtyDevice::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(observer_mu_);
  if (observer_) observer_(line);
}

void PtyDevice::Send(const cvnlib::Bytes& bytes) {
  if (bytes.empty()) return;
  platform::PortError err;
  pty_->Write(bytes, err, KMs(2000));
  Note(">> " + Hex(bytes) + (err ? " (" + err.text + ")" : ""));
}

void PtyDevice::SplitReplies(std::vector<size_t> sizes, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(split_mu_);
  split_ = std::move(sizes);
  gap_ = gap;
}

// Sizes {1, 3} with ten bytes give writes of 1, 3 and 6. The settings are copied so that no lock
// is held during the gaps.
void PtyDevice::SendSplit(const cvnlib::Bytes& bytes) {
  std::vector<size_t> split;
  KMs gap;
  {
    std::lock_guard<std::mutex> lock(split_mu_);
    split = split_;
    gap = gap_;
  }
  const std::span<const uint8_t> all(bytes);
  platform::PortError err;
  size_t at = 0;
  for (size_t n : split) {
    if (at >= all.size()) break;
    n = std::min(n, all.size() - at);
    pty_->Write(all.subspan(at, n), err);
    at += n;
    std::this_thread::sleep_for(gap);
  }
  if (at < all.size()) pty_->Write(all.subspan(at), err);
}

bool PtyDevice::Pause(KMs d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), kSlice));
  }
  return !stop_;
}

void PtyDevice::Run() {
  cvnlib::Bytes pending;
  uint8_t buf[512];
  while (!stop_) {
    platform::PortError err;
    const size_t n = pty_->Read(buf, read_wait_, err);
    if (err) {
      // Without this wait a lasting read error would spin the loop.
      if (!Pause(kSlice)) break;
      continue;
    }
    if (n == 0) continue;
    pending.insert(pending.end(), buf, buf + n);
    Consume(pending);
  }
}

}  // namespace sim
