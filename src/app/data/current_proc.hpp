// The current-operation record GlCurrentProc: what the operation in progress is (reference
// number, terminal and merchant ids, calling program, connection flag, start time, values the
// terminal reported), and the mandatory tags every terminal request carries. One mutex guards
// the record; ProcessingStart and ChangeToOtherPrgName change it as one step.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "cvnlib/data_element.hpp"
#include "platform/clock.hpp"

namespace app::data {

struct CurrentProc {
  std::string CvRefNo;  // DB81
  std::string Amount;
  std::string HostID;
  std::string TerminalID;   // DB29
  std::string MerchantID;   // DB2A
  std::string PrgName;      // D862, "" for the main terminal
  std::string FullEcrMode;  // D90F: the connection flag taken at the start
  std::string ProgramName;  // DB2F: the calling cash-register program
  std::string IsTrevo;      // "TREVO" for a QR wallet payment
  std::string TrevoType;    // "CPM" or "MPM"
  std::string TrevoPRID;
  std::string TrevoRRN;
  std::string SaleType;  // DB2D
  std::string QuondaCardNumber;
  nlohmann::json LoyaltyData;     // null when none
  nlohmann::json AdditionalData;  // null when none
  std::string PinBuffer;          // E008
  int64_t PinBufferSize = 0;      // E007
  std::string PinBufferLength;    // E009
  bool RemoveCard = false;
  std::string CheckFoodTalon;
  platform::Clock::WallTime StartTime{};
  std::string Operation;  // "INIT" makes D90F "1"
  std::string ServiceName;
  std::string Model;
  std::string ProlinVersion;
  std::string PosFirmware;
  std::string TermAppName;
  std::string TermAppVersion;
  std::string ReaderID;  // the terminal's serial number
  // The operation the record belongs to: ProcessingStart numbers each one it starts.
  uint64_t Serial = 0;
};

// "Corvane linvarro/<version> (windows)": tag DB2C and the CVNVERSION header.
std::string ConnVersion();

class CurrentProcGlobal {
 public:
  // A consistent copy of the whole record.
  CurrentProc Snapshot() const;
  // Changes the record as one step (the change must not call back into this record).
  void Update(const std::function<void(CurrentProc&)>& change);

  // Starts the record for an operation: token flag, ids of the main terminal or of the
  // sub-terminal `prgName`, connection flag, terminal values from the configuration; clears
  // the per-operation fields. Returns a copy of the record it started, with the operation's
  // new Serial: the request's own record, which it passes to the result registration.
  CurrentProc ProcessingStart(std::string_view cvRefNo, std::string_view prgName,
                              std::string_view operation, std::string_view programName);
  // The record of the operation `own` belongs to: the shared record while it is still that
  // operation's (with what the operation learnt since, such as the host's transaction id),
  // otherwise `own` itself, since another operation has started in the meantime.
  CurrentProc RecordOf(const CurrentProc& own) const;
  // Switches to a sub-terminal program (or, with "", back to the main terminal's ids).
  void ChangeToOtherPrgName(std::string_view prgName);
  // Appends DB81 (when set), DB29, DB2A, DB2C, DB2D, DB2E, DB2F, D862 (when set), D90F.
  void MergeMandatoryTags(cvnlib::DataElementList& message) const;
  // Debug line "<label> Time Since Start <elapsed> <caller's file:line>".
  void ShowTiming(std::string_view label,
                  const std::source_location& where = std::source_location::current()) const;
  // The PIN buffer the terminal reported (E007 size, E008 value, E009 length).
  void SetPinBuffer(std::string_view size, std::string_view value, std::string_view length);
  void GetPinBuffer(std::string& value, int64_t& size, std::string& length) const;
  void ClearPinBuffer();
  void SetCurrProcAmount(std::string_view amount);
  void ChangeFullEcr(std::string_view flag);
  void SetRemoveCardBuffer(bool v);
  bool GetRemoveCardBuffer() const;

  // Back to the empty record (tests).
  void Reset();

 private:
  mutable std::mutex mu_;
  CurrentProc p_;
  uint64_t serials_ = 0;  // the last Serial handed out
};

// The one record of the process.
CurrentProcGlobal& GlCurrentProc();

}  // namespace app::data
