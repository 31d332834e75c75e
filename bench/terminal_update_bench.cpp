// The offline terminal update over a pty whose terminal side reads no faster than a 115200
// baud line (10 bits a byte): "line_rate_percent" is the bridge's bytes over the time the
// transfer took, as a share of the line rate. Blocks wait for the terminal's ACK one at a
// time, so the share shows what the ACK turn-arounds and the frames' overhead cost.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/data/app_info.hpp"
#include "app/data/config.hpp"
#include "app/operation/terminal_update.hpp"
#include "app/serial/serial_link.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"
#include "platform/pty.hpp"
#include "sim/terminal_sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBytesPerSecond = 115200.0 / 10.0;
constexpr uint8_t kSoh = 0x01, kAck = 0x06;
constexpr auto kWaited = std::chrono::microseconds(500);

// The terminal's side: reads at the line rate, ACKs the update mode (and answers it), every
// block, and takes the finish.
class PacedTerminal {
 public:
  explicit PacedTerminal(platform::PtyPair& pty) : pty_(pty) {}

  // Plays one update of `blocks` blocks; false when the bridge did not keep to it.
  bool Play(int blocks) {
    bytes_ = 0;
    started_ = false;
    if (!Frame(false)) return false;
    if (!Write({kAck})) return false;
    const cvnlib::Bytes reply =
        sim::EncodeTerminalFrame(sim::Frame(2, 0x71, {{"DB27", "000"}}), 0x71);
    if (!Write(reply)) return false;
    uint8_t ack = 0;
    if (!ReadPaced(&ack, 1) || ack != kAck) return false;
    for (int i = 0; i < blocks; ++i) {
      if (!Frame(true) || !Write({kAck})) return false;
    }
    if (!Frame(true)) return false;
    end_ = Clock::now();
    return true;
  }

  double Seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }
  size_t Bytes() const { return bytes_; }

 private:
  bool Frame(bool big) {
    uint8_t soh = 0;
    do {
      if (!ReadPaced(&soh, 1)) return false;
    } while (soh != kSoh);
    uint8_t len[4];
    const size_t n = big ? 4 : 2;
    if (!ReadPaced(len, n)) return false;
    size_t length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | len[i];
    buf_.resize(length + 1);
    return ReadPaced(buf_.data(), buf_.size());
  }

  // Reads `n` bytes as the line brings them: each byte takes its time on the line once the
  // bridge has written it, and time the line stood idle gives no credit.
  bool ReadPaced(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      platform::PortError err;
      const size_t want = std::min(n - got, size_t{64});
      const auto before = Clock::now();
      const size_t r =
          pty_.Read(std::span<uint8_t>(out + got, want), std::chrono::seconds(10), err);
      if (err || r == 0) return false;
      const auto now = Clock::now();
      if (!started_) {
        started_ = true;
        start_ = line_ = now;
      }
      // Bytes that had to be waited for: the line stood idle until they came. (Bytes that were
      // there at once go out right behind the ones before, whatever the sleep overshot.)
      if (now - before > kWaited && now > line_) line_ = now;
      line_ += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(r) / kBytesPerSecond));
      std::this_thread::sleep_until(line_);
      got += r;
      bytes_ += r;
    }
    return true;
  }

  bool Write(const cvnlib::Bytes& data) {
    platform::PortError err;
    return pty_.Write(data, err) == data.size() && !err;
  }

  platform::PtyPair& pty_;
  cvnlib::Bytes buf_;
  size_t bytes_ = 0;
  bool started_ = false;
  Clock::time_point start_, end_, line_;
};

std::string MakePackage(const std::string& path, size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  int zerr = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (z == nullptr) return "zip_open failed";
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  if (src == nullptr || zip_file_add(z, "cvnapp.bin", src, ZIP_FL_ENC_UTF_8) < 0) {
    zip_discard(z);
    return "zip_file_add failed";
  }
  if (zip_close(z) != 0) return "zip_close failed";
  return "";
}

}  // namespace

static void BM_TerminalUpdateAtLineRate(benchmark::State& state) {
  cvnlib::SetLogOutput([](std::string_view) {});
  cvnlib::LoadTagDefs();
  app::data::SetGlBuildInfo("1.0.4.153", "PROD", "bench");
  cvnlib::SetGlLibRunMode("PROD");
  const size_t size = static_cast<size_t>(state.range(0));
  const int64_t split = 10240;
  const int blocks = static_cast<int>((size + split - 2) / (split - 1));
  const std::string zip =
      (std::filesystem::temp_directory_path() / "linvarro-bench-update.zip").string();
  if (const std::string why = MakePackage(zip, size); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string error;
  auto pty = platform::PtyPair::Open(&error);
  if (!pty || app::serial::OpenSerialPort(pty->slave_path(), "BENCH")) {
    state.SkipWithError("no pty");
    return;
  }
  double seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    PacedTerminal terminal(*pty);
    std::atomic<bool> played{false};
    std::thread t([&] { played = terminal.Play(blocks); });
    app::data::BaseResponseJSON result;
    const cvnlib::Err err =
        app::operation::OfflineUpdateTransfer("BENCH", zip, "cvnapp.zip", split, result);
    t.join();
    if (err || !played) {
      state.SkipWithError(err ? err->Error().c_str() : "the terminal's side broke off");
      break;
    }
    seconds += terminal.Seconds();
    bytes += terminal.Bytes();
  }
  app::serial::CloseSerialPort("BENCH");
  std::filesystem::remove(zip);
  state.counters["line_rate_percent"] =
      seconds > 0 ? 100.0 * static_cast<double>(bytes) / seconds / kBytesPerSecond : 0;
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  cvnlib::SetLogOutput({});
}
BENCHMARK(BM_TerminalUpdateAtLineRate)
    ->Arg(100 * 1024)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
