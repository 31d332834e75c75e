// An in-memory card reader for kiosk tests: status bytes as the test sets them, a connected
// flag, failures by operation name, and a journal of calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/devices/device_interfaces.hpp"

namespace sim {

// Operations go through Note, which journals the name and looks it up in fail, so an entry under
// "ReadTrack2" makes just that call fail. Set the public fields before another thread uses the
// reader: mu_ does not cover a test's writes to them.
class FakeReader : public app::hw::CardReaderBase {
 public:
  cvnlib::Bytes status = {'N', 'N', 'N'};  // what GetStatus gives
  std::map<std::string, cvnlib::BaseErrorType> fail;
  bool connected = false;
  // Only the test changes this; CardEject leaves it as it is.
  bool inserted = false;

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  cvnlib::Err AcceptChip() override { return Note("AcceptChip"); }
  cvnlib::Err AcceptMag() override { return Note("AcceptMag"); }
  cvnlib::Err CardEject(cvnlib::Bytes& r) override {
    r.clear();
    return Note("CardEject");
  }
  cvnlib::Err CardStatus(std::string& s) override {
    s.clear();
    return Note("CardStatus");
  }
  cvnlib::Err CheckCard(bool& inside) override {
    // Filled in even when the call is set to fail.
    inside = inserted;
    return Note("CheckCard");
  }
  cvnlib::Err ConnectCardReader() override {
    cvnlib::Err e = Note("ConnectCardReader");
    // A failed connect leaves the flag as it was.
    if (!e) connected = true;
    return e;
  }
  cvnlib::Err Disconnect() override {
    // Cleared even when Disconnect is set to fail.
    connected = false;
    return Note("Disconnect");
  }
  cvnlib::Err GetStatus(cvnlib::Bytes& s) override {
    cvnlib::Err e = Note("GetStatus");
    // A failed call gives empty bytes, so old status cannot be taken for new.
    s = e ? cvnlib::Bytes() : status;
    return e;
  }
  cvnlib::Err IccActivate(cvnlib::Bytes& atr) override {
    atr.clear();
    return Note("IccActivate");
  }
  cvnlib::Err IccDeActivate(cvnlib::Bytes& r) override {
    r.clear();
    return Note("IccDeActivate");
  }
  cvnlib::Err InitReaderDevice() override { return Note("InitReaderDevice"); }
  // This query and the next leave no trace in Calls().
  bool IsCardInserted() override { return inserted; }
  bool IsCardReaderConnect() override { return connected; }
  cvnlib::Err ReadTrack1(cvnlib::Bytes& t) override {
    t.clear();
    return Note("ReadTrack1");
  }
  cvnlib::Err ReadTrack2(cvnlib::Bytes& t) override {
    t.clear();
    return Note("ReadTrack2");
  }
  cvnlib::Err SendAPDU(const cvnlib::Bytes&, const cvnlib::Bytes&, uint8_t,
                       app::hw::ApduResponse& r) override {
    r = {};
    return Note("SendAPDU");
  }
  cvnlib::Err WaitInsertCard(std::chrono::milliseconds, std::string& s) override {
    s.clear();
    return Note("WaitInsertCard");
  }

 private:
  cvnlib::Err Note(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu_);
    // Journaled before the lookup, so failed calls are listed too. A failure repeats until the
    // test removes its entry.
    calls_.push_back(op);
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace sim
