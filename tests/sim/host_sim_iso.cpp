/*
 * Plays the ISO 8583 host: a handler per path passes the opened request to one shared
 * IsoHostRoutes, which unpacks and parses the packet, builds the reply message and hands back the
 * fields to seal. Keys, scripted faults, recorded exchanges and the id counter sit behind one
 * mutex. Handle takes what it needs under a first short lock, works on copies, and locks again to
 * record the exchange. Faults that damage the packet or its hex are applied inside Handle; those
 * that replace the whole reply are applied by the route handler afterwards.
 */
#include "sim/host_sim_iso.hpp"

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/iso_host/iso_host.hpp"
#include "cvnlib/format.hpp"
#include "sim/host_sim.hpp"

namespace sim {

namespace iso = cvnlib::iso8583;

// The flag decides both directions: on a true path the request packet is deciphered and the reply
// packet enciphered under the network key.
const IsoPath kIsoPaths[6] = {
    {"/v1/sale", true},       {"/v1/void", true},          {"/v1/refund", true},
    {"/v1/echo_test", false}, {"/v1/download_key", false}, {"/v1/reversal", true},
};

namespace {

constexpr const char* kKioskModel = "sankyo";

// A path that is not in the table counts as clear.
bool PedPath(const std::string& path) {
  for (const auto& p : kIsoPaths) {
    if (path == p.path) return p.ped;
  }
  return false;
}

// Fetched from the global keys on each call, so a key download uses the transport key in force at
// that moment.
std::vector<uint8_t> Transport() { return app::crypto::GlKeys()->TransportKey; }

// The request parser: every MTI the bridge sends, as OstraISO.
const iso::Parser& RequestParser() {
  // Built once, on first use, and kept for the life of the process.
  static const iso::Parser* parser = [] {
    auto* p = new iso::Parser();
    p->MTIEncode = 1;
    const app::hw::OstraISO body;
    for (const char* mti : {"0100", "0200", "0220", "0400", "0420", "0800"}) {
      (void)p->Register(mti, &body);
    }
    return p;
  }();
  return *parser;
}

// An absent or empty request field leaves the reply field unset, so the reply does not carry it.
void Echo(std::optional<iso::Numeric>& to, const std::optional<iso::Numeric>& from) {
  if (from && !from->IsEmpty()) to = from;
}
void Echo(std::optional<iso::Alphanumeric>& to, const std::optional<iso::Alphanumeric>& from) {
  // Built anew from the text alone, so nothing else held by the request's field reaches the reply.
  if (from && !from->IsEmpty()) to = iso::Alphanumeric(from->Value);
}

}  // namespace

IsoHostRoutes::IsoHostRoutes()
    : wk_{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01},
      nk_{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
          0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0} {}

// Both keys change under one lock, so a request being handled sees the old pair or the new pair,
// not a mix.
void IsoHostRoutes::SetKeys(std::vector<uint8_t> working, std::vector<uint8_t> network) {
  std::lock_guard lock(mu_);
  wk_ = std::move(working);
  nk_ = std::move(network);
}
std::vector<uint8_t> IsoHostRoutes::WorkingKey() const {
  std::lock_guard lock(mu_);
  return wk_;
}
std::vector<uint8_t> IsoHostRoutes::NetworkKey() const {
  std::lock_guard lock(mu_);
  return nk_;
}
// Replaces whatever was still queued for the path; an empty list returns the path to good replies.
void IsoHostRoutes::Script(const std::string& path, std::vector<IsoFault> faults) {
  std::lock_guard lock(mu_);
  faults_[path] = std::move(faults);
}
std::vector<IsoExchange> IsoHostRoutes::Exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}
std::string IsoHostRoutes::NextId() const {
  std::lock_guard lock(mu_);
  // Reads the counter without advancing it. With next_id_ at 1 the id is
  // "65a0c0de0000000000000001".
  return cvnlib::Format("65a0c0de%016d", next_id_);
}

// Returns either the reply fields to seal or an object with just "error". The scripted fault goes
// out through `fault`, so the caller can apply the kinds that replace the whole reply.
nlohmann::ordered_json IsoHostRoutes::Handle(const std::string& path,
                                             const nlohmann::ordered_json& body,
                                             const nlohmann::ordered_json& opened,
                                             IsoFault& fault) {
  const bool ped = PedPath(path);
  std::vector<uint8_t> wk, nk;
  IsoExchange x;
  std::string id;
  {
    // Keys, fault and id are taken together, and the lock ends before the parsing and cipher work.
    // A fault and an id are used up even when the request then turns out to be unreadable.
    std::lock_guard lock(mu_);
    wk = wk_;
    nk = nk_;
    fault = IsoFault::None;
    if (auto it = faults_.find(path); it != faults_.end() && !it->second.empty()) {
      fault = it->second.front();
      it->second.erase(it->second.begin());
    }
    id = cvnlib::Format("65a0c0de%016d", next_id_++);
  }
  x.path = path;
  x.body = body;
  x.send_crypto = opened;
  const std::string hex = opened.is_object() ? opened.value("iso_99", "") : "";
  // From here each step runs only while x.error is empty, so the first failure is the one recorded
  // and reported.
  if (!app::crypto::HexDecode(hex, x.packet)) x.error = "iso_99 is no hex";
  if (ped && x.error.empty()) {
    std::vector<uint8_t> clear;
    // Unlike HexDecode, the cipher call returns something true on failure.
    if (app::crypto::TripleDesDecrypt(nk, x.packet, clear)) {
      x.error = "iso_99 does not decipher";
    } else {
      x.packet = std::move(clear);
    }
  }
  // The header's length tells where the message ends (a deciphered packet has zero padding).
  std::vector<uint8_t> message;
  if (x.error.empty()) {
    // The header takes seven bytes: two of length and five more.
    if (x.packet.size() < 7) {
      x.error = "packet shorter than its header";
    } else {
      // The length is big-endian and counts the five header bytes after it, but not its own two. A
      // header starting 00 31 announces 49 bytes, of which 44 are the message.
      const size_t length = static_cast<size_t>(x.packet[0]) << 8 | x.packet[1];
      // The test for less than 5 has to come first: the sizes are unsigned, so length - 5 would
      // otherwise wrap to a huge number.
      if (length < 5 || x.packet.size() - 7 < length - 5) {
        x.error = "packet shorter than its length";
      } else {
        message.assign(x.packet.begin() + 7, x.packet.begin() + 7 + (length - 5));
      }
    }
  }
  app::hw::OstraISO reply;
  std::string reply_mti;
  if (x.error.empty()) {
    iso::ParseResult p = RequestParser().Parse(message);
    if (p.error || !p.message) {
      x.error = "request ISO: " + p.error.value_or("none");
    } else {
      x.mti = p.message->MTI;
      auto* req = dynamic_cast<app::hw::OstraISO*>(p.message->Data);
      x.request = std::make_shared<app::hw::OstraISO>(*req);
      // Raises the third digit by one to turn a request type into its response: "0200" becomes
      // "0210", "0420" becomes "0430".
      reply_mti = x.mti.substr(0, 2) + static_cast<char>(x.mti[2] + 1) + x.mti.substr(3);
      reply.Respcode = iso::Alphanumeric("000");
      Echo(reply.STAN, req->STAN);
      Echo(reply.Termname, req->Termname);
      Echo(reply.MerchandID, req->MerchandID);
      // An 0800 on another path, such as the echo test, gets just the response code and the three
      // echoed fields above.
      if (x.mti == "0800") {
        if (path == "/v1/download_key") {
          std::vector<uint8_t> f48 = {0x00, 0x20}, wk_enc, nk_enc;
          (void)app::crypto::TripleDesEncrypt(Transport(), wk, wk_enc);
          (void)app::crypto::TripleDesEncrypt(Transport(), nk, nk_enc);
          f48.insert(f48.end(), wk_enc.begin(), wk_enc.end());
          f48.insert(f48.end(), nk_enc.begin(), nk_enc.end());
          // On the other paths this fault has no effect and the reply is a good one.
          if (fault != IsoFault::NoKeyField) reply.F48 = iso::Binary(f48);
        }
      } else {
        Echo(reply.Proccode, req->Proccode);
        Echo(reply.Amount, req->Amount);
        Echo(reply.F12, req->F12);
        Echo(reply.F13, req->F13);
        reply.RRN = iso::Alphanumeric("635412789654");
        reply.Approval = iso::Alphanumeric("A1B2C3");
      }
    }
  }
  {
    // Recorded before the reply is encoded, and for unreadable requests too, so a test can look up
    // x.error.
    std::lock_guard lock(mu_);
    exchanges_.push_back(x);
  }
  if (!x.error.empty()) {
    // The scripted fault is dropped, because the caller is to report the read error instead.
    fault = IsoFault::None;
    return {{"error", x.error}};
  }
  iso::Message m;
  m.MTI = reply_mti;
  m.MTIEncode = 1;
  m.Data = &reply;
  iso::ByteString bytes;
  if (auto e = m.Bytes(bytes)) return {{"error", *e}};
  std::vector<uint8_t> packet = app::hw::makeNetworkISO(bytes, 0x00, 0x20DB, 0xDBDB);
  switch (fault) {
    // These three faults alter the clear packet, before it is enciphered, so on a PIN pad path
    // they show up once the packet is deciphered.
    case IsoFault::SizeBeyond:
      // Just the low length byte is raised, so it has to be at most 245 for the sum not to wrap.
      packet[1] = static_cast<uint8_t>(packet[1] + 10);
      break;
    case IsoFault::Trailing:
      // The length field was set before these four bytes were added, so it does not cover them.
      packet.insert(packet.end(), {0xDE, 0xAD, 0xBE, 0xEF});
      break;
    case IsoFault::Garbage:
      // Keeps the seven header bytes and puts five others in place of the message. The length is
      // set to match, 5 + 5 = 10, so the header check passes and the failure comes from parsing
      // the message.
      packet.resize(7);
      packet.insert(packet.end(), {0xFF, 0xFF, 0x01, 0x02, 0x03});
      packet[0] = 0;
      packet[1] = 10;
      break;
    default:
      break;
  }
  if (ped) {
    std::vector<uint8_t> enc;
    (void)app::crypto::TripleDesEncrypt(nk, packet, enc);
    packet = std::move(enc);
  }
  std::string db98 = app::crypto::HexEncodeUpper(packet);
  // These faults replace the finished hex text, so the result is the same on clear and enciphered
  // paths.
  switch (fault) {
    case IsoFault::ShortDB98:
      db98 = "0031";
      break;
    case IsoFault::CutVersion:
      db98 = "00zzz";
      break;
    case IsoFault::CutType:
      db98 = "0031z";
      break;
    case IsoFault::CutWord1:
      db98 = "00310020";
      break;
    case IsoFault::CutWord2:
      db98 = "00310020DB";
      break;
    default:
      break;
  }
  return {{"DB98", db98}, {"_id", id}};
}

// The returned object is the one the handlers use, so a test can script faults or read exchanges
// through it while the host runs. The handlers share ownership, so it may also be dropped.
std::shared_ptr<IsoHostRoutes> AddIsoRoutes(HostSim& host) {
  auto routes = std::make_shared<IsoHostRoutes>();
  for (const auto& p : kIsoPaths) {
    const std::string path = p.path;
    host.SetTokenFree(path, true);
    host.Route(path, [routes, path](const HostRequest& req, HostSim&) {
      // A null here means service_data could not be opened, and the reason is passed back in the
      // refusal.
      if (req.opened.is_null()) {
        return HostReply::Ng({{"code", "E700"}, {"body", "service_data: " + req.open_error}});
      }
      // The terminal's forwarded host traffic shares these paths: it gets the host's default.
      if (!req.opened.is_object() || req.opened.value("model", "") != kKioskModel) {
        return HostReply::Sealed(nlohmann::ordered_json::object());
      }
      IsoFault fault = IsoFault::None;
      nlohmann::ordered_json inner = routes->Handle(path, req.json, req.opened, fault);
      // A read error is answered ahead of any scripted fault.
      if (inner.contains("error")) {
        return HostReply::Ng({{"code", "E702"}, {"body", inner["error"]}});
      }
      // This fault and BadIsoData1 are checked after Handle has run, so the request is still
      // recorded and its id used up.
      if (fault == IsoFault::Ng) {
        return HostReply::Ng({{"code", "E701"}, {"body", "ISO host refused"}});
      }
      if (fault == IsoFault::BadIsoData1) {
        return HostReply::Json({{"status_code", "ok"},
                                {"ret", {{"iso_data_1", "00000not an envelope"}}},
                                {"msg", nlohmann::ordered_json::object()}});
      }
      return HostReply::Sealed(std::move(inner));
    });
  }
  return routes;
}

namespace {
// Runs during static initialisation. The returned pointer can be discarded because the handlers
// hold their own.
const bool kRegistered =
    RegisterHostSimRoutes("iso8583", [](HostSim& host) { (void)AddIsoRoutes(host); });
}  // namespace

}  // namespace sim
