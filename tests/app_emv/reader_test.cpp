// The chip read against the simulated card: selection, GET PROCESSING OPTIONS and its PDOL
// data, the AFL walk and the static data it collects, the 6C/61 follow-ups, the read's
// failures, and what reaches GlCurrent and the log.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "emv_fixture.hpp"

namespace app::hw::emv::testing {
namespace {

// A card without offline authentication.
sim::TestCard PlainCard(EmvReadTest& t, sim::TestCardSpec spec = {}) {
  // With 0x40 and 0x20 both clear in the high byte, 0x18, the card offers neither SDA nor DDA. The
  // tests can then count commands and compare data without authentication in the way.
  spec.aip = 0x1800;
  return t.Card(spec);
}

// Gives what stands inside the record's template 70, without its tag and length. That is the form
// in which records of SFI 1 to 10 enter the static data. The record must exist, as at throws
// otherwise.
Bytes RecordValue(const sim::ChipCardFile& f, uint8_t sfi, uint8_t rec) {
  const TlvMap m = TlvParse(f.records.at({sfi, rec}));
  return m.Get("_70");
}

TEST_F(EmvReadTest, ReadFillsGlCurrentAndStaticData) {
  sim::TestCard c = PlainCard(*this);
  // An AFL entry is SFI times 8, first record, last record and the number of records to
  // authenticate. Here 08 is SFI 1, records 1 to 3 are read and the first two are authenticated.
  c.afl = Hex("08 01 03 02");
  sim::ChipCardFile f = c.File();
  f.records[{1, 3}] = sim::Tlv("70", sim::Tlv("9F0D", Hex("B0 50 9C 88 00")));
  const sim::ChipCardFile kept = f;
  sim::SimChipReader* reader = Insert(f);

  ASSERT_FALSE(EmvCardInsertProc());
  const EmvTransaction t = Txn();
  // Two records in reading order, without their template headers; record 3 is read but not part of
  // it.
  EXPECT_EQ(t.SdaData, Concat({RecordValue(kept, 1, 1), RecordValue(kept, 1, 2)}));
  EXPECT_EQ(t.AIP, 0x1800u);
  EXPECT_EQ(t.TVR, 0u);
  EXPECT_EQ(HexUpper(t.SelectedApp.AID), "A0000000031010");
  ASSERT_NE(t.CardData.Find("9F0D"), nullptr);  // record 3 was read and merged

  const KioskTransaction k = GlCurrent().Txn();
  EXPECT_EQ(k.CardHolderName, "TEST/CARDHOLDER");
  // The value has 38 hex digits, the last an F that fills the final byte. Cutting at 37 drops that
  // pad, and the kiosk's track must not have it either.
  EXPECT_EQ(k.Track2, std::string("4761739001010010D25122010000012345678F").substr(0, 37));
  EXPECT_EQ(k.AppName, "VISA CREDIT");
  EXPECT_EQ(k.AID, "A0000000031010");
  EXPECT_EQ(k.PAN, "4761739001010010");
  EXPECT_EQ(k.ExpiryDate, "251231");

  // No PDOL: GET PROCESSING OPTIONS carries 83 00; no authentication command was sent.
  const auto gpo = Commands(reader, 0xA8);
  ASSERT_EQ(gpo.size(), 1u);
  EXPECT_EQ(gpo[0].data, Hex("83 00"));
  EXPECT_TRUE(Commands(reader, 0x88).empty());
}

TEST_F(EmvReadTest, ProprietarySfiAuthenticatesTheWholeRecord) {
  sim::TestCard c = PlainCard(*this);
  // 58 is SFI 11, with one record to authenticate, while the SFI 1 entry authenticates none. Above
  // SFI 10 the template's tag and length count as well, so the static data must equal the complete
  // record.
  c.afl = Hex("08 01 02 00 58 01 01 01");
  sim::ChipCardFile f = c.File();
  const Bytes record = sim::Tlv("70", sim::Tlv("9F0E", Hex("00 00 00 00 00")));
  f.records[{11, 1}] = record;
  Insert(f);
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(Txn().SdaData, record);
}

TEST_F(EmvReadTest, UnreadableOdaRecordKeepsItsPlace) {
  sim::TestCard c = PlainCard(*this);
  c.afl = Hex("08 01 03 02");
  sim::ChipCardFile f = c.File();
  // The AFL still counts record 1 as the first of its two authenticated records. If the count went
  // by successful reads, record 3 would move up and enter the static data.
  f.records.erase({1, 1});
  // The card's name and track data were in record 1: the read needs 57, so give it in 3.
  f.records[{1, 3}] =
      sim::Tlv("70", Concat({sim::Tlv("57", Hex("47 61 D2 51")), sim::Tlv("9F0D", Hex("01"))}));
  const Bytes second = RecordValue(f, 1, 2);
  Insert(f);
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(Txn().SdaData, second);  // records 1 and 2 by position: only 2 could be read
  EXPECT_EQ(GlCurrent().Txn().CardHolderName, "");  // a missing 5F20 is no failure
}

TEST_F(EmvReadTest, PdolDataFromTerminalValues) {
  sim::TestCardSpec spec;
  // The list asks for 6, 2, 5, 4, 1, 4 and 3 bytes, which is 25. The trace number is held in six
  // bytes and is sent whole in place of the four asked for, so the data is 27 bytes long and the
  // length byte is 1B. The mismatch is only logged.
  spec.pdol = "9F0206 9F1A02 9505 9F4104 9C01 9F3704 9F3303";
  sim::TestCard c = PlainCard(*this, spec);
  sim::SimChipReader* reader = Insert(c.File());
  support::LogCapture log;
  ASSERT_FALSE(EmvCardInsertProc());
  const auto gpo = Commands(reader, 0xA8);
  ASSERT_EQ(gpo.size(), 1u);
  EXPECT_EQ(HexUpper(gpo[0].data),
            "831B"
            "000000001234"
            "0496"
            "0000000000"
            "000000000042"
            "00"
            "01234567"
            "405080");
  EXPECT_NE(log.Text().find("WARNING !! Tag 9F41 : 4 != 6"), std::string::npos);
}

TEST_F(EmvReadTest, UnknownPdolTagIsLeftOutAndWarned) {
  sim::TestCardSpec spec;
  // DF01 is left out altogether and not filled with zeros: the card gets the two country bytes
  // alone, with a length of 2.
  spec.pdol = "DF0102 9F1A02";
  sim::SimChipReader* reader = Insert(PlainCard(*this, spec).File());
  support::LogCapture log;
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(HexUpper(Commands(reader, 0xA8)[0].data), "83020496");
  EXPECT_NE(log.Text().find("WARNING !! Tag Get Err unsupported Tag DF01 Unknown Tag/DF01/ 2"),
            std::string::npos)
      << log.Text();
}

TEST_F(EmvReadTest, WrongLeAndGetResponseFollowUps) {
  sim::TestCard c = PlainCard(*this);
  sim::ChipCardFile f = c.File();
  // Each command gets a different follow-up, so one read covers a corrected Le, a GET RESPONSE and
  // the two in sequence.
  f.le_modes[sim::CardCommand::ReadRecord] = sim::LeMode::WrongLe;
  f.le_modes[sim::CardCommand::Gpo] = sim::LeMode::GetResponse;
  f.le_modes[sim::CardCommand::Select] = sim::LeMode::WrongLeThen61;
  const Bytes gpo_answer = f.gpo_answer;
  sim::SimChipReader* reader = Insert(f);
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(GlCurrent().Txn().PAN, "4761739001010010");

  // GPO: 61 xx, then GET RESPONSE with Le xx.
  const auto journal = reader->Journal();
  bool saw_get_response = false;
  // Stops one short of the end because each step looks at the command after the current one.
  for (size_t i = 0; i + 1 < journal.size(); ++i) {
    if (journal[i].header == Hex("80 A8 00 00")) {
      EXPECT_EQ(journal[i + 1].header, Hex("00 C0 00 00"));
      // The length announced in 61 xx is the size of the complete answer and becomes the Le of GET
      // RESPONSE.
      EXPECT_EQ(journal[i + 1].le, gpo_answer.size());
      saw_get_response = true;
    }
  }
  EXPECT_TRUE(saw_get_response);
  // READ RECORD: Le FF, answered 6C xx, repeated once with Le xx.
  const auto reads = Commands(reader, 0xB2);
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].le, 0xFF);
  // The same header shows that this is a repeat of the first read and not the next record.
  EXPECT_EQ(reads[1].header, reads[0].header);
  EXPECT_NE(reads[1].le, 0xFF);
  // SELECT: 6C xx, the repeat answered 61 xx, then one GET RESPONSE.
  const auto selects = Commands(reader, 0xA4);
  // GET RESPONSE has an instruction code of its own, C0, so the follow-ups are not counted here.
  ASSERT_GE(selects.size(), 5u);  // three unlisted, then VISA twice
}

TEST_F(EmvReadTest, ApplicationsAreTriedInTableOrder) {
  sim::TestCard c = PlainCard(*this);
  sim::ChipCardFile f = c.File();
  // Copied from the card's first application and added after it, so the card's order favours VISA.
  // The terminal's table has this AID earlier, and that order decides.
  sim::ChipCardFile::Application mchip = f.applications[0];
  mchip.aid = Hex("A0000000041010");
  mchip.fci = sim::Tlv(
      "6F", Concat({sim::Tlv("84", mchip.aid), sim::Tlv("A5", sim::Tlv("50", Bytes{'M', 'C'}))}));
  f.applications.push_back(mchip);
  sim::SimChipReader* reader = Insert(f);
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(Commands(reader, 0xA4)[0].data, Hex("A0000000041010"));
  EXPECT_EQ(GlCurrent().Txn().AID, "A0000000041010");
  // Name and version belong to the terminal's table entry; the card's own label is MC.
  EXPECT_EQ(Txn().SelectedApp.AppName, "MCHIP");
  EXPECT_EQ(Txn().SelectedApp.Version, Hex("00 02"));
}

TEST_F(EmvReadTest, Failures) {
  struct Case {
    const char* name;
    // A change may alter the card, the file made from it or the reader. The file already exists
    // when it runs, so a row that edits the card must also build the file again.
    std::function<void(sim::TestCard&, sim::ChipCardFile&, sim::SimChipReader&)> change;
    std::string code;
    std::string message;
  };
  // A reader or command error comes back under its own code. A required element that is missing
  // gives 341, with the name of the element inside the message. AFL errors quote the four bytes of
  // the offending entry in hex.
  const Case cases[] = {
      {"the chip cannot be powered",
       [](auto&, auto&, sim::SimChipReader& r) { r.activate_fails = true; }, "351",
       "351 Чип унших алдаа"},
      {"no listed application: the last SELECT's error",
       [](auto&, sim::ChipCardFile& f, auto&) { f.applications.clear(); }, "APDU",
       "APDU Select Application Fail 6A:82 - File not found"},
      {"GET PROCESSING OPTIONS refused",
       [](auto&, sim::ChipCardFile& f, auto&) {
         f.status_words[sim::CardCommand::Gpo].push_back({0x69, 0x85});
       },
       "EMV_Key", "EMV_Key Get Processing Opions 69:85 - Conditions of use not satisfied."},
      {"no card inside", [](auto&, auto&, sim::SimChipReader& r) { r.inserted = false; }, "EMV",
       "EMV Sankyo Cart Not Inserted"},
      {"reader not connected", [](auto&, auto&, sim::SimChipReader& r) { r.connected = false; },
       "EMV", "EMV Sankyo Not Connected"},
      {"missing PAN",
       [](sim::TestCard& c, sim::ChipCardFile& f, auto&) {
         c.elements.erase("5A");
         f = c.File();
       },
       "341",
       "341 Чип Карт унших алдаа: EMV:() EMV Tag Empty Application Primary Account Number (PAN)"},
      {"missing application version",
       [](sim::TestCard& c, sim::ChipCardFile& f, auto&) {
         c.elements.erase("9F08");
         f = c.File();
       },
       "341", "341 Чип Карт унших алдаа: EMV:() EMV Tag Empty Application Version Number (ICC)"},
      {"AFL not in four-byte entries",
       [](sim::TestCard& c, sim::ChipCardFile& f, auto&) {
         // Six bytes are one whole entry and half of another, so the list is refused by its
         // length.
         c.afl = Hex("08 01 02 02 10 01");
         f = c.File();
       },
       "EMV", "EMV AFL length 6 is not a multiple of 4"},
      {"AFL with SFI 0",
       [](sim::TestCard& c, sim::ChipCardFile& f, auto&) {
         // The SFI is the upper five bits of the first byte, and 1 to 30 are accepted. 00 gives 0,
         // and F8 in the next row gives 31.
         c.afl = Hex("00 01 01 00");
         f = c.File();
       },
       "EMV", "EMV Invalid AFL entry 00010100"},
      {"AFL with SFI 31",
       [](sim::TestCard& c, sim::ChipCardFile& f, auto&) {
         c.afl = Hex("F8 01 01 00");
         f = c.File();
       },
       "EMV", "EMV Invalid AFL entry F8010100"},
      {"AFL with record 0",
       [](sim::TestCard& c, sim::ChipCardFile& f, auto&) {
         // The first entry is valid; the error must name the second one, SFI 2 starting at record
         // 0.
         c.afl = Hex("08 01 02 02 10 00 01 00");
         f = c.File();
       },
       "EMV", "EMV Invalid AFL entry 10000100"},
      {"AFL with last record before first",
       [](sim::TestCard& c, sim::ChipCardFile& f, auto&) {
         c.afl = Hex("08 02 01 00");
         f = c.File();
       },
       "EMV", "EMV Invalid AFL entry 08020100"},
      {"format-1 answer without the AIP",
       [](auto&, sim::ChipCardFile& f, auto&) { f.gpo_answer = Hex("80 01 18"); }, "EMV",
       "EMV GPO answer of 1 bytes has no AIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartEMVTransactionReset();
    sim::TestCard card = PlainCard(*this);
    sim::ChipCardFile f = card.File();
    // Apply reader changes on a throw-away reader first, then build the real one.
    sim::SimChipReader probe(nullptr);
    // Runs before Insert, which hands the file to the simulated card.
    c.change(card, f, probe);
    sim::SimChipReader* r = Insert(f);
    r->activate_fails = probe.activate_fails;
    r->inserted = probe.inserted;
    r->connected = probe.connected;
    auto err = EmvCardInsertProc();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Code, c.code);
    EXPECT_EQ(err->Message, c.message);
  }
}

// Without an AFL the read has only the FCI, the directory records and the GPO answer: enough
// when the directory's SFI holds the card's elements, "341" for the first one missing when not.
TEST_F(EmvReadTest, ReadWithoutAfl) {
  struct Case {
    const char* name;
    Bytes gpo_answer;
    bool records_in_directory;  // the elements in SFI 1, which the directory walk reads
    std::string error;          // empty: the read succeeds
  };
  const Case cases[] = {
      {"format 2 without 94", sim::Tlv("77", sim::Tlv("82", Hex("18 00"))), true, ""},
      {"format 1 with the AIP alone", sim::Tlv("80", Hex("18 00")), true, ""},
      {"format 2 without 94, elements elsewhere", sim::Tlv("77", sim::Tlv("82", Hex("18 00"))),
       false, "341 Чип Карт унших алдаа: EMV:() EMV Tag Empty Application Version Number (ICC)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartEMVTransactionReset();
    // StartEMVTransactionReset does not touch the kiosk's own transaction. Without this, the
    // number from an earlier row would still be there when the failing row expects none.
    GlCurrent().UpdateTxn([](KioskTransaction& k) { k.PAN.clear(); });
    sim::ChipCardFile f = PlainCard(*this).File();
    f.gpo_answer = c.gpo_answer;
    if (!c.records_in_directory) {
      // Moves both records to SFI 3, which neither the directory walk nor a missing AFL leads to.
      // The application version is then the first required element that is not found.
      for (uint8_t rec : {1, 2}) {
        f.records[{3, rec}] = f.records.at({1, rec});
        f.records.erase({1, rec});
      }
    }
    sim::SimChipReader* reader = Insert(f);
    support::LogCapture log;
    auto err = EmvCardInsertProc();
    EXPECT_EQ(err ? err->Message : std::string(), c.error);
    // Only the directory's records were asked for; nothing took part in authentication.
    for (const auto& a : Commands(reader, 0xB2)) EXPECT_EQ(a.header[3] >> 3, 1) << a.Text();
    EXPECT_TRUE(Txn().SdaData.empty());
    EXPECT_EQ(Txn().AIP, 0x1800u);
    EXPECT_EQ(GlCurrent().Txn().PAN, c.error.empty() ? "4761739001010010" : "");
    // The warning is expected for the tagged answer, 77. In the untagged form an answer of two
    // bytes simply ends after the AIP.
    if (c.gpo_answer[0] == 0x77) {
      EXPECT_NE(log.Text().find("No AFL"), std::string::npos);
    }
  }
}

// The application name is 9F12 when the card has it, else the label 50; with neither the read
// fails with "341", keeping the fields written before the name.
TEST_F(EmvReadTest, ApplicationNameFromPreferredNameOrLabel) {
  struct Case {
    const char* name;
    bool preferred, label;
    std::string app_name;
    std::string error;
  };
  const Case cases[] = {
      {"both", true, true, "VISA PREFERRED", ""},
      {"9F12 only", true, false, "VISA PREFERRED", ""},
      {"50 only", false, true, "VISA CREDIT", ""},
      {"neither", false, false, "",
       "341 Чип Карт унших алдаа: EMV:() EMV Tag Empty Application Label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartEMVTransactionReset();
    GlCurrent().UpdateTxn([](KioskTransaction& k) {
      // These fields survive the reset between rows, and a value left from the row before could
      // hide one that was never written.
      for (std::string* f : {&k.CardHolderName, &k.Track2, &k.AppName, &k.AID, &k.PAN}) f->clear();
    });
    sim::ChipCardFile f = PlainCard(*this).File();
    const Bytes aid = Hex("A0000000031010");
    // Present in every row, so the A5 template has content even when the card has neither name.
    Bytes a5 = sim::Tlv("87", Hex("01"));
    if (c.label)
      a5 = Concat(
          {a5, sim::Tlv("50", Bytes{'V', 'I', 'S', 'A', ' ', 'C', 'R', 'E', 'D', 'I', 'T'})});
    // Added after the label, so the preferred name has to win by its tag and not by coming first.
    if (c.preferred) {
      const std::string preferred = "VISA PREFERRED";
      a5 = Concat({a5, sim::Tlv("9F12", Bytes(preferred.begin(), preferred.end()))});
    }
    f.applications[0].fci = sim::Tlv("6F", Concat({sim::Tlv("84", aid), sim::Tlv("A5", a5)}));
    Insert(f);
    auto err = EmvCardInsertProc();
    EXPECT_EQ(err ? err->Message : std::string(), c.error);
    if (err) {
      EXPECT_EQ(err->Code, "341");
    }
    const KioskTransaction k = GlCurrent().Txn();
    EXPECT_EQ(k.AppName, c.app_name);
    EXPECT_EQ(k.CardHolderName, "TEST/CARDHOLDER");  // written before the name in every case
    EXPECT_FALSE(k.Track2.empty());
    // The AID is written after the application name. In the row without a name it is therefore
    // still empty, while the holder and track fields are already filled.
    EXPECT_EQ(k.AID, c.error.empty() ? "A0000000031010" : "");  // the read ended before it
  }
}

TEST_F(EmvReadTest, AflRecord255EndsTheWalk) {
  sim::TestCard c = PlainCard(*this);
  // 10 is SFI 2, from record FE to FF. A one-byte counter steps from 255 to 0 and would never pass
  // the last record, so the walk has to stop on reaching it.
  c.afl = Hex("08 01 02 00 10 FE FF 00");
  sim::ChipCardFile f = c.File();
  f.records[{2, 0xFE}] = sim::Tlv("70", sim::Tlv("9F0D", Hex("01")));
  f.records[{2, 0xFF}] = sim::Tlv("70", sim::Tlv("9F0E", Hex("02")));
  sim::SimChipReader* reader = Insert(f);
  ASSERT_FALSE(EmvCardInsertProc());
  size_t sfi2 = 0;
  // Adds one for each READ RECORD of SFI 2; exactly two means both records were read and nothing
  // was repeated after the wrap.
  for (const auto& a : Commands(reader, 0xB2)) sfi2 += (a.header[3] >> 3) == 2;
  EXPECT_EQ(sfi2, 2u);
  EXPECT_NE(Txn().CardData.Find("9F0E"), nullptr);
}

TEST_F(EmvReadTest, NineteenDigitPanDropsItsPad) {
  sim::TestCardSpec spec;
  // Nineteen digits take ten bytes, with an F in the last half-byte that must not reach the kiosk.
  spec.pan = "6200123456789012345";
  Insert(PlainCard(*this, spec).File());
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(GlCurrent().Txn().PAN, "6200123456789012345");
}

TEST_F(EmvReadTest, ScriptedCardIsUsedUp) {
  // The lengths nest: 84 with its seven bytes takes 9, A5 with its five takes 7, and together they
  // are the 16 that 6F 10 announces. The label inside is VIS.
  const std::string fci = "6F108407A0000000031010A5055003564953";
  // The rows fix the complete order of a read. Three applications are refused, the fourth is found
  // and selected again, and the directory read of record 1 in SFI 1 ends with 6A83. GET PROCESSING
  // OPTIONS then returns an AFL naming that same record, which is now delivered. Its length 23 is
  // 35: 10 bytes of 5A, 6 of 5F24, 5 of 9F08 and 14 of 57.
  auto script = std::make_shared<sim::ScriptedResponder>(std::vector<sim::ScriptedResponder::Row>{
      {"00A4040007A0000000041010 00", "6A82"},
      {"00A4040007A0000000043060 00", "6A82"},
      {"00A4040007A0000000046000 00", "6A82"},
      {"00A4040007A0000000031010 00", fci + "9000"},
      {"00A4040007A0000000031010 00", fci + "9000"},
      {"00B2010C FF", "6A83"},
      {"80A80000028300 00",
       "770A82021800940408010100"
       "9000"},
      {"00B2010C FF",
       "7023"
       "5A084761739001010010"
       "5F2403251231"
       "9F08020002"
       "570C4761739001010010D2512201"
       "9000"},
  });
  Insert(script);
  ASSERT_FALSE(EmvCardInsertProc());
  // Catches a command left out, while the next check catches one that is different or extra.
  EXPECT_TRUE(script->UsedUp());
  EXPECT_TRUE(script->Mismatches().empty()) << script->Mismatches().front();
  EXPECT_EQ(GlCurrent().Txn().AppName, "VIS");
}

TEST_F(EmvReadTest, ChallengeServesOnlyItsTag) {
  sim::TestCardSpec spec;
  // 9F4C is the one requested value that comes from the card, eight bytes obtained with a
  // challenge.
  spec.pdol = "9F4C08";
  sim::TestCard c = PlainCard(*this, spec);
  sim::ChipCardFile f = c.File();
  // As TLV data these bytes read as 5A with 9999 and 57 with 11, though they are meant as plain
  // random bytes.
  f.challenge = Hex("5A 02 99 99 57 01 11 00");  // would overwrite 5A and 57 if merged
  sim::SimChipReader* reader = Insert(f);
  ASSERT_FALSE(EmvCardInsertProc());
  EXPECT_EQ(HexUpper(Commands(reader, 0xA8)[0].data), "83085A02999957011100");
  EXPECT_EQ(GlCurrent().Txn().PAN, "4761739001010010");
  // The challenge goes into the command data and is not kept among the card's elements.
  EXPECT_EQ(Txn().CardData.Find("9F4C"), nullptr);
}

TEST_F(EmvReadTest, LogsHoldNoCardData) {
  sim::TestCard c = Card();
  Insert(c.File());
  support::LogCapture log;
  ASSERT_FALSE(EmvCardInsertProc());
  const std::string text = log.Text();
  // Proves that the capture did receive the read's log, without which the absence checks below
  // would pass on an empty text.
  EXPECT_NE(text.find("Read Data Success"), std::string::npos);
  // Besides the full number this looks for its first twelve digits, which a mask that hides too
  // little would let through, for part of the track and for the holder's name both as text and as
  // hex.
  for (const char* secret : {"4761739001010010", "476173900101", "D2512201", "TEST/CARDHOLDER",
                             "544553542F43415244484F4C444552"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
}

TEST_F(EmvReadTest, ResetClearsTheRecord) {
  Insert(Card().File());
  ASSERT_FALSE(EmvCardInsertProc());
  // The reset draws one unpredictable number, and a value different from the fixture's shows that
  // it was really renewed.
  random_->PushSecure({0xAA, 0xBB, 0xCC, 0xDD});
  StartEMVTransactionReset();
  const EmvTransaction t = Txn();
  EXPECT_TRUE(t.CardData.empty());
  EXPECT_TRUE(t.TermData.empty());
  EXPECT_TRUE(t.SdaData.empty());
  EXPECT_EQ(t.AIP, 0u);
  EXPECT_EQ(t.TVR, 0u);
  EXPECT_EQ(t.UnpredictableNumber, Hex("AA BB CC DD"));
  // This field goes back to a fixed starting value and not to zero.
  EXPECT_EQ(t.CardholderVerificationResults, 0x020300u);
  EXPECT_EQ(HexUpper(t.SelectedApp.AID), "A0000000031010");  // the selection stays
}

TEST_F(EmvReadTest, ReaderFailuresDuringTheRead) {
  const sim::ChipCardFile f = PlainCard(*this).File();
  // A clean read first, to find the positions of GET PROCESSING OPTIONS and the first AFL
  // record in the journal.
  sim::SimChipReader* clean = Insert(f);
  ASSERT_FALSE(EmvCardInsertProc());
  const auto journal = clean->Journal();
  // Looks for the instruction byte, which is the second in the header. The position can be reused
  // below because the same card file leads to the same commands.
  size_t gpo = 0;
  while (gpo < journal.size() && journal[gpo].header[1] != 0xA8) ++gpo;
  // The command after it is the first AFL record, so it must exist as well.
  ASSERT_LT(gpo + 1, journal.size());
  const cvnlib::BaseErrorType broken = cvnlib::NewErrByCode("DEVICE", "line broken");

  // The reader fails on GET PROCESSING OPTIONS: its error ends the read unchanged.
  StartEMVTransactionReset();
  sim::SimChipReader* r = Insert(f);
  // Failures are keyed by the command's position in the journal, so only this command is hit and
  // the selection before it works.
  r->apdu_failures[gpo] = broken;
  support::LogCapture log;
  auto err = EmvCardInsertProc();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "DEVICE");
  // The caller gets the reader's error without an added prefix; the wrapped form is found only in
  // the log.
  EXPECT_EQ(err->Message, "DEVICE line broken");
  EXPECT_NE(log.Text().find("Error Sankyo APDU: DEVICE:() DEVICE line broken"), std::string::npos);

  // It fails on the AFL's first record: the walk goes on, the record keeps its ODA place.
  StartEMVTransactionReset();
  r = Insert(f);
  r->apdu_failures[gpo + 1] = broken;
  GlCurrent().UpdateTxn([](KioskTransaction& k) { k.CardHolderName.clear(); });
  ASSERT_FALSE(EmvCardInsertProc());
  // Only record 2 is left. The failed record adds nothing, and no later one takes its place.
  EXPECT_EQ(Txn().SdaData, RecordValue(f, 1, 2));
}

// A responder that holds its first answer until the test lets it go.
class GatedResponder : public sim::ApduResponder {
 public:
  explicit GatedResponder(std::shared_ptr<sim::ApduResponder> inner) : inner_(std::move(inner)) {}
  app::hw::ApduResponse Respond(const sim::Apdu& a) override {
    // Only the first command is held. Later ones pass straight through, which also matters because
    // a promise may be set only once.
    if (!gated_) {
      gated_ = true;
      // Signals before waiting, so the test knows the read is under way before it starts the
      // reset.
      entered_.set_value();
      release_.get_future().wait();
    }
    return inner_->Respond(a);
  }
  std::promise<void> entered_, release_;

 private:
  std::shared_ptr<sim::ApduResponder> inner_;
  bool gated_ = false;
};

TEST_F(EmvReadTest, ResetWaitsForTheReadInProgress) {
  auto gate = std::make_shared<GatedResponder>(
      std::make_shared<sim::ChipCardResponder>(PlainCard(*this).File()));
  Insert(gate);
  auto entered = gate->entered_.get_future();
  std::thread read([] { EXPECT_FALSE(EmvCardInsertProc()); });
  entered.wait();  // the read holds the record
  // Written by one thread and read by another while both run, hence atomic.
  std::atomic<bool> reset_done = false;
  std::thread reset([&] {
    StartEMVTransactionReset();
    reset_done = true;
  });
  // The reset cannot finish while the read is inside; the read then ends whole.
  for (int i = 0; i < 50 && !reset_done; ++i) std::this_thread::yield();
  // An EXPECT and not an ASSERT: returning here would destroy two threads that are not yet joined,
  // which ends the whole program.
  EXPECT_FALSE(reset_done);
  // Has to come before the joins, since the read waits for it and the reset waits for the read.
  gate->release_.set_value();
  read.join();
  reset.join();
  EXPECT_TRUE(reset_done);
  EXPECT_TRUE(Txn().CardData.empty());  // the reset came after the whole read
  // The kiosk's transaction is separate from the cleared record, so the number delivered by the
  // read is still there.
  EXPECT_EQ(GlCurrent().Txn().PAN, "4761739001010010");
}

}  // namespace
}  // namespace app::hw::emv::testing
