// A pseudo-terminal pair for simulated devices: the simulator holds the master side and the
// program under test opens the slave by its path, as it would open a serial port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/serial_port.hpp"

namespace platform {

class PtyPair {
 public:
  // Opens a new pair with the slave in raw mode. nullptr and `error` on failure.
  static std::unique_ptr<PtyPair> Open(std::string* error);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The path to open the other side by, e.g. "/dev/pts/7".
  const std::string& slave_path() const { return slave_path_; }

  // What the other side wrote, at most buf.size() bytes, waiting up to `timeout` for the
  // first one; 0 with no error on time-out. Not to be called at the same time as Close.
  size_t Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout, PortError& err);
  // Writes every byte (waiting while the other side has not read), or up to an error or a
  // stall of `stall`.
  size_t Write(std::span<const uint8_t> data, PortError& err,
               std::chrono::milliseconds stall = std::chrono::milliseconds(5000));
  // Ends a Read in progress (or the next one) at once with nothing read; from any thread.
  void Wake();
  // Closes the master: the other side sees a hang-up on its next read or write.
  void Close();
  bool is_open() const { return master_ >= 0; }

 private:
  PtyPair(int master, int slave, std::string path)
      : master_(master), slave_(slave), slave_path_(std::move(path)) {}
  int master_;
  // Our own opening of the slave, kept so the master never sees a hang-up while the program
  // under test has the port closed between dialogues.
  int slave_;
  std::string slave_path_;
  int wake_ = -1;  // an eventfd that cuts a Read short
};

}  // namespace platform
