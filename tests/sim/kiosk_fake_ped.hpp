// A scripted PIN pad for kiosk tests: implements the PIN pad interface in memory, answers each
// operation with what the test set and records every call in order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/devices/device_interfaces.hpp"

namespace sim {

class FakePed : public app::hw::PedDeviceBase {
 public:
  // The serial number GetProductSN gives, and the failure it gives with it.
  std::string product_sn = "FAKEPED01";
  cvnlib::Err product_sn_err;
  // Failures by operation name ("ConnectPedDevice", "LoadNK", ...); none by default.
  std::map<std::string, cvnlib::BaseErrorType> fail;
  // What EncryptByPED / DecryptByPED / GetPinBlock give (the input itself when unset).
  cvnlib::Bytes pin_block = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  bool connected = false;

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(journal_->mu);
    return journal_->calls;
  }
  // The record of calls, shared: a test keeps it to see what happened to a pad that is gone.
  struct Journal {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  std::shared_ptr<Journal> journal() const { return journal_; }
  // The keys given to LoadNK and LoadWK, in call order.
  std::vector<cvnlib::Bytes> LoadedKeys() const {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_;
  }

  cvnlib::Err ConnectPedDevice() override {
    cvnlib::Err e = Note("ConnectPedDevice");
    if (!e) connected = true;
    return e;
  }
  cvnlib::Err DecryptByPED(const cvnlib::Bytes& data, cvnlib::Bytes& out) override {
    out = data;
    return Note("DecryptByPED");
  }
  cvnlib::Err Disconnect() override {
    connected = false;
    return Note("Disconnect");
  }
  cvnlib::Err EncryptByPED(const cvnlib::Bytes& data, cvnlib::Bytes& out) override {
    out = data;
    return Note("EncryptByPED");
  }
  std::string GetPassBuffer() override {
    (void)Note("GetPassBuffer");
    return "";
  }
  cvnlib::Err GetPinBlock(const std::string&, cvnlib::Bytes& out) override {
    out = pin_block;
    return Note("GetPinBlock");
  }
  cvnlib::Err GetProductSN(std::string& sn) override {
    (void)Note("GetProductSN");
    sn = product_sn;
    return product_sn_err;
  }
  cvnlib::Err InitPedDevice() override { return Note("InitPedDevice"); }
  cvnlib::Err InitialSetupPinPad() override { return Note("InitialSetupPinPad"); }
  bool IsPedConnect() override { return connected; }
  cvnlib::Err LoadNK(const cvnlib::Bytes& key) override {
    Key(key);
    return Note("LoadNK");
  }
  cvnlib::Err LoadWK(const cvnlib::Bytes& key) override {
    Key(key);
    return Note("LoadWK");
  }

 private:
  cvnlib::Err Note(const std::string& op) {
    {
      std::lock_guard<std::mutex> lock(journal_->mu);
      journal_->calls.push_back(op);
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }
  void Key(const cvnlib::Bytes& k) {
    std::lock_guard<std::mutex> lock(mu_);
    keys_.push_back(k);
  }
  mutable std::mutex mu_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::vector<cvnlib::Bytes> keys_;
};

}  // namespace sim
