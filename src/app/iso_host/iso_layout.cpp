/*
 * Ties the members of OstraISO to their ISO 8583 field numbers and encodings, and keeps the one
 * reply parser that callers share. PrepareProtocol60 registers template bodies by message type on
 * a new parser, then swaps it into a global behind a mutex. IsoParser hands out shared ownership
 * of whichever parser is current, so it can be called before, during or after a swap.
 */
#include "app/iso_host/iso_layout.hpp"

#include <mutex>

namespace app::hw {

namespace {

std::mutex g_parser_mu;
// Starts as an empty parser rather than null, so IsoParser returns a usable pointer from the
// start. The pointee is const because several holders may share it; a change means building
// another parser.
std::shared_ptr<const iso::Parser> g_parser = std::make_shared<iso::Parser>();

}  // namespace

std::span<const iso::MemberRow<OstraISO>> OstraISO::Members() {
  using iso::Member;
  // Columns are member, name, field number, length and encoding tag, in ascending field number.
  // The table is static because the caller gets only a span onto it, which must stay valid after
  // the return.
  static const iso::MemberRow<OstraISO> rows[] = {
      Member<&OstraISO::PAN>("PAN", "2", "19", "bcd,bcd"),
      Member<&OstraISO::Proccode>("Proccode", "3", "6", "bcd"),
      Member<&OstraISO::Amount>("Amount", "4", "12", "bcd"),
      Member<&OstraISO::STAN>("STAN", "11", "6", "bcd"),
      Member<&OstraISO::F12>("F12", "12", "6", "bcd"),
      Member<&OstraISO::F13>("F13", "13", "4", "bcd"),
      Member<&OstraISO::F14>("F14", "14", "4", "bcd"),
      Member<&OstraISO::F22>("F22", "22", "3", "rbcd"),
      Member<&OstraISO::F23>("F23", "23", "3", "rbcd"),
      Member<&OstraISO::F25>("F25", "25", "2", "rbcd"),
      Member<&OstraISO::Track2>("Track2", "35", "37", "bcd,bcd"),
      Member<&OstraISO::RRN>("RRN", "37", "12", ""),
      Member<&OstraISO::Approval>("Approval", "38", "6", ""),
      Member<&OstraISO::Respcode>("Respcode", "39", "3", ""),
      Member<&OstraISO::Termname>("Termname", "41", "8", ""),
      Member<&OstraISO::MerchandID>("MerchandID", "42", "15", ""),
      Member<&OstraISO::Track1>("Track1", "45", "76", "bcd,bcd"),
      Member<&OstraISO::F48>("F48", "48", "34", ""),
      Member<&OstraISO::F49>("F49", "49", "3", ""),
      Member<&OstraISO::F52>("F52", "52", "8", ""),
      Member<&OstraISO::F54>("F54", "54", "120", ""),
      Member<&OstraISO::F55>("F55", "55", "255", "bcd,ascii"),
      Member<&OstraISO::F57>("F57", "57", "999", "bcd,ascii"),
      Member<&OstraISO::F58>("F58", "58", "4000", "bcd,ascii"),
      Member<&OstraISO::F59>("F59", "59", "4000", "bcd,ascii"),
      Member<&OstraISO::F60>("F60", "60", "999", "bcd,ascii"),
      Member<&OstraISO::F62>("F62", "62", "999", "bcd,ascii"),
      Member<&OstraISO::F63>("F63", "63", "999", "bcd,ascii"),
      Member<&OstraISO::MAC>("MAC", "64", "8", ""),
  };
  return rows;
}

OstraISO mti0800body() {
  OstraISO b;
  // emplace() makes a member present with a default value; a member not touched here stays nullopt
  // and so counts as absent.
  b.Proccode.emplace();
  b.STAN.emplace();
  b.F12.emplace();
  b.F13.emplace();
  b.Respcode.emplace();
  b.Termname.emplace();
  b.MerchandID.emplace();
  b.F49.emplace();
  b.F52.emplace();  // FixLen -1
  return b;
}

OstraISO mti0200body() {
  // Building on the network body means a member added there also appears in the financial one.
  OstraISO b = mti0800body();
  b.PAN.emplace();
  b.Track2.emplace();
  b.F55.emplace();
  return b;
}

void PrepareProtocol60() {
  auto parser = std::make_shared<iso::Parser>();
  parser->MTIEncode = 1;
  parser->BitmapEncode = 0;
  const OstraISO financial = mti0200body();
  const OstraISO network = mti0800body();
  (void)parser->Register("0100", &financial);
  (void)parser->Register("0210", &financial);
  (void)parser->Register("0220", &financial);
  (void)parser->Register("0810", &network);
  // The lock covers only the pointer swap. Every Register call is done by now, so no caller can
  // pick up a half-filled parser.
  std::lock_guard lock(g_parser_mu);
  g_parser = std::move(parser);
}

std::shared_ptr<const iso::Parser> IsoParser() {
  // Copying a shared_ptr while another thread assigns it is a data race, so the copy is made under
  // the same mutex as the swap.
  std::lock_guard lock(g_parser_mu);
  return g_parser;
}

}  // namespace app::hw
