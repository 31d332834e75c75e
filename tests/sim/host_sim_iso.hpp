// The simulated host's six ISO 8583 paths of the kiosk: it opens service_data, records the
// SendCrypto JSON and the decoded iso_99 (deciphered under its clear network key on the paths
// the PIN pad enciphers), and answers a sealed iso_data_1 with DB98 and _id. A key download
// (0800) gets 0810 with field 39 "000", fields 11, 41, 42 echoed and field 48: two bytes, then
// the working and the network key enciphered under the test transport key. A financial request
// gets its MTI + 10 with 39 "000", an RRN and approval code and its 4, 11, 12, 13, 41, 42.
// Bodies that are not the kiosk's (no "model" "sankyo") get the host's default sealed reply, so
// the terminal's forwarded traffic on the same paths is untouched. Every host made serves them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/iso_host/iso_layout.hpp"

namespace sim {

class HostSim;

// What a path answers instead of a good reply, one per request in the order scripted.
enum class IsoFault {
  None,
  Ng,           // status_code "ng" with code "E701" and body "ISO host refused"
  ShortDB98,    // DB98 of four characters
  SizeBeyond,   // the length field announces ten bytes more than follow
  Trailing,     // good reply followed by four more bytes
  Garbage,      // a good header followed by bytes that are no message
  CutVersion,   // DB98 holding a packet of one byte
  CutType,      // two bytes: the length only
  CutWord1,     // four bytes: length, type, half a word
  CutWord2,     // six bytes: length, type, first word, half the second
  BadIsoData1,  // iso_data_1 that is no envelope
  NoKeyField,   // a key download's reply without field 48
};

// One request as the host read it.
struct IsoExchange {
  std::string path;
  nlohmann::ordered_json body;         // the posted JSON (cv_ref_no, start_cmd, ...)
  nlohmann::ordered_json send_crypto;  // the opened service_data
  std::vector<uint8_t> packet;         // iso_99 decoded (deciphered where the pad enciphers)
  std::string mti;                     // of the request, empty when it did not parse
  std::shared_ptr<app::hw::OstraISO> request;  // the parsed request
  std::string error;                           // why the request could not be read
};

class IsoHostRoutes {
 public:
  IsoHostRoutes();
  // The host's clear keys (16 bytes each); fixed test values by default.
  void SetKeys(std::vector<uint8_t> working, std::vector<uint8_t> network);
  std::vector<uint8_t> WorkingKey() const;
  std::vector<uint8_t> NetworkKey() const;
  void Script(const std::string& path, std::vector<IsoFault> faults);
  std::vector<IsoExchange> Exchanges() const;
  // The _id the next reply carries.
  std::string NextId() const;

  nlohmann::ordered_json Handle(const std::string& path, const nlohmann::ordered_json& body,
                                const nlohmann::ordered_json& opened, IsoFault& fault);

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> wk_, nk_;
  std::map<std::string, std::vector<IsoFault>> faults_;
  std::vector<IsoExchange> exchanges_;
  int next_id_ = 1;
};

// The paths and whether the PIN pad enciphers their packets.
struct IsoPath {
  const char* path;
  bool ped;
};
extern const IsoPath kIsoPaths[6];

std::shared_ptr<IsoHostRoutes> AddIsoRoutes(HostSim& host);

}  // namespace sim
