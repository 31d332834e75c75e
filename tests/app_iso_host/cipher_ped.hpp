// A PIN pad for the ISO exchange tests that ciphers for real: LoadWK and LoadNK unwrap the key
// under the test transport key into slots 12 and 11, and EncryptByPED / DecryptByPED run triple
// DES under the network key of slot 11, as the simulated host expects. Calls go to a journal the
// test keeps after the pad went into the kiosk context.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/devices/device_interfaces.hpp"

namespace iso_test {

struct PadJournal {
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<int, cvnlib::Bytes> slots;  // clear keys by slot
  std::map<std::string, cvnlib::BaseErrorType> fail;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  cvnlib::Bytes Slot(int n) {
    std::lock_guard lock(mu);
    return slots[n];
  }
};

class CipherPed : public app::hw::PedDeviceBase {
 public:
  explicit CipherPed(std::shared_ptr<PadJournal> j) : j_(std::move(j)) {}
  cvnlib::Err ConnectPedDevice() override { return Note("ConnectPedDevice"); }
  cvnlib::Err DecryptByPED(const cvnlib::Bytes& data, cvnlib::Bytes& out) override {
    if (auto e = Note("DecryptByPED")) return e;
    return app::crypto::TripleDesDecrypt(j_->Slot(kNetworkSlot), data, out);
  }
  cvnlib::Err Disconnect() override { return Note("Disconnect"); }
  cvnlib::Err EncryptByPED(const cvnlib::Bytes& data, cvnlib::Bytes& out) override {
    if (auto e = Note("EncryptByPED")) return e;
    return app::crypto::TripleDesEncrypt(j_->Slot(kNetworkSlot), data, out);
  }
  std::string GetPassBuffer() override { return ""; }
  cvnlib::Err GetPinBlock(const std::string&, cvnlib::Bytes&) override {
    return Note("GetPinBlock");
  }
  cvnlib::Err GetProductSN(std::string& sn) override {
    sn = "ZT598-0042";
    return Note("GetProductSN");
  }
  cvnlib::Err InitPedDevice() override { return Note("InitPedDevice"); }
  cvnlib::Err InitialSetupPinPad() override { return Note("InitialSetupPinPad"); }
  bool IsPedConnect() override { return true; }
  cvnlib::Err LoadNK(const cvnlib::Bytes& key) override {
    return Load("LoadNK", kNetworkSlot, key);
  }
  cvnlib::Err LoadWK(const cvnlib::Bytes& key) override {
    return Load("LoadWK", kWorkingSlot, key);
  }

  static constexpr int kNetworkSlot = 11;
  static constexpr int kWorkingSlot = 12;

 private:
  cvnlib::Err Note(const std::string& op) {
    std::lock_guard lock(j_->mu);
    j_->calls.push_back(op);
    if (auto it = j_->fail.find(op); it != j_->fail.end()) return it->second;
    return std::nullopt;
  }
  cvnlib::Err Load(const std::string& op, int slot, const cvnlib::Bytes& key) {
    if (auto e = Note(op)) return e;
    cvnlib::Bytes clear;
    if (auto e = app::crypto::TripleDesDecrypt(app::crypto::GlKeys()->TransportKey, key, clear)) {
      return e;
    }
    std::lock_guard lock(j_->mu);
    j_->slots[slot] = clear;
    return std::nullopt;
  }
  std::shared_ptr<PadJournal> j_;
};

}  // namespace iso_test
