/*
 * Translates the three status bytes of a card reader or a dispenser into the texts of the kiosk's
 * status records. The reader's bytes are looked up in a table; the dispenser's go through switches
 * that also derive an overall level and message. Each function does its work inside one update
 * callback, so other threads never see a half-written record, and code in the callbacks must not
 * call the status getters or setters, which take the same mutex.
 */
#include "app/devices/status_records.hpp"

#include <string>

#include "app/devices/kiosk_context.hpp"

namespace app::hw {

namespace {

struct LetterText {
  size_t index;
  uint8_t letter;
  const char* text;
};
// A letter has meaning only together with its index: 'J' appears for all three bytes with
// different texts. Each index must stay below 3, as it addresses both the status bytes and the
// field array.
const LetterText kReaderLetters[] = {
    {0, 'F', "2.3 sbyte1: with long card in the card reader"},
    {0, 'G', "2.3 sbyte1: with short card in the card reader"},
    {0, 'H', "2.3 sbyte1: Card stops at the front side position without holding card"},
    {0, 'I', "2.3 sbyte1: Card stops at the front side position with holding card."},
    {0, 'J', "2.3 sbyte1: Card stops inside the card reader."},
    {0, 'K', "2.3 sbyte1: Card stops inside the card reader, and contact ."},
    {0, 'L', "2.3 sbyte1: Card stops at the rear side position with holding card."},
    {0, 'M', "2.3 sbyte1: Card stops at the rear side positino without holding card."},
    {0, 'N', "2.3 sbyte1: No card in the reader."},
    {1, 'I',
     "2.3 sbyte2: Allow card in by magnetic card mode and only alloow magnetic card in by opening "
     "the shutter."},
    {1, 'J',
     "2.3 sbyte2: Allow card in by switch mode. Allow magnetic card, IC card, M1 RF card and dual "
     "interface card in"},
    {1, 'K',
     "2.3 sbyte2: Allow card in by magnetic signal model. Allow thin paper magnetic card in."},
    {1, 'N', "2.3 sbyte2: Prohibit card in."},
    {2, 'J',
     "2.3 sbyte3: Allow card in from rear side. Allow magnetic card, IC card, M1 RF card and dual "
     "interface card in."},
    {2, 'N', "2.3 sbyte3: Prohibit card in from rear side."},
};

}  // namespace

void StatusArrayToGlobal(const Bytes& status) {
  UpdateCardReaderStatus([&](CardReaderStatus& s) {
    // Guards the indexing below. On a short reply Msg and the device texts keep their earlier
    // values.
    if (status.size() < 3) {
      s.Status = "error";
      return;
    }
    std::string* fields[] = {&s.DeviceStatus.Status0, &s.DeviceStatus.Status1,
                             &s.DeviceStatus.Status2};
    for (const LetterText& row : kReaderLetters) {
      // A letter without a row leaves the previous text in place. Status is not changed by a full
      // reading.
      if (status[row.index] == row.letter) *fields[row.index] = row.text;
    }
  });
}

void DispenserStatusArrayToGlobal(const Bytes& status) {
  UpdateCardDispenserStatus([&](CardDispenserStatus& s) {
    if (status.size() < 3) {
      s.Status = "error";
      return;
    }
    switch (status[0]) {
      case '0':
        s.DeviceStatus.Status0 = "No Card in CRT-571";
        break;
      case '1':
        s.DeviceStatus.Status0 = "One Card in gate";
        break;
      case '2':
        s.DeviceStatus.Status0 = "One Card on RF/IC Card Position";
        break;
      default:
        break;
    }
    // Starts at normal; the stacker byte may raise it, then the bin byte may override it.
    std::string level = "normal", msg;
    switch (status[1]) {
      case '0':
        s.DeviceStatus.Status1 = "No Card in stacker";
        level = "error";
        msg = "No Card in stacker";
        break;
      case '1':
        s.DeviceStatus.Status1 = "Few Card in stacker";
        level = "warning";
        msg = "Few Card in stacker";
        break;
      case '2':
        s.DeviceStatus.Status1 = "Enough Cards in card box";
        break;
      default:
        break;
    }
    switch (status[2]) {
      case '0':
        s.DeviceStatus.Status2 = "Error card bin not full";
        break;
      case '1':
        s.DeviceStatus.Status2 = "Error card bin full";
        // Being checked last, a full bin wins: bytes '1' and '1' give "error" with the bin
        // message, not the stacker's "warning".
        level = "error";
        msg = "Error card bin full";
        break;
      default:
        break;
    }
    // A reading does not lower a warning to normal.
    if (s.Status == "warning" && level == "normal") return;
    s.Status = level;
    s.Msg = msg;
  });
}

}  // namespace app::hw
