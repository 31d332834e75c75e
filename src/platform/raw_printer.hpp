// Raw print jobs: a byte stream handed to a named printer unchanged, in the steps of a print
// spooler (open, start document, start page, write, end page, end document, close; cancel).
// Two back ends: CUPS (a raw job on the queue of that name, or the queue so described) and a
// folder where each job becomes a numbered file, chosen by LINVARRO_PRINTER_DIR.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The environment variables of the printer settings.
inline constexpr const char* kPrinterNameEnv = "LINVARRO_PRINTER_NAME";
inline constexpr const char* kPrinterDirEnv = "LINVARRO_PRINTER_DIR";
inline constexpr const char* kDefaultPrinterName = "CUSTOM K80";

// Every step returns an empty text on success, else the spooler's failure text.
class RawPrinter {
 public:
  virtual ~RawPrinter() = default;
  virtual std::string ListPrinters(std::vector<std::string>& names) = 0;
  virtual std::string Open(const std::string& printer) = 0;
  virtual std::string StartDoc(const std::string& docName, const std::string& dataType) = 0;
  virtual std::string StartPage() = 0;
  // `written`: how many bytes the spooler took.
  virtual std::string Write(std::span<const uint8_t> data, size_t& written) = 0;
  virtual std::string EndPage() = 0;
  virtual std::string EndDoc() = 0;
  // Drops the started document instead of ending it.
  virtual void CancelDoc() = 0;
  virtual std::string Close() = 0;
};

// The printer's name: LINVARRO_PRINTER_NAME, else "CUSTOM K80".
std::string PrinterName();

// A job title without control characters (it is only a title).
std::string JobTitle(const std::string& docName);

std::unique_ptr<RawPrinter> NewCupsPrinter();
// Jobs as files "job-NNNNNN.prn" (mode 0600) in `dir`; the one printer it has is `name`.
std::unique_ptr<RawPrinter> NewFolderPrinter(std::string dir, std::string name);

// A printer through the process-wide maker: the folder back end when LINVARRO_PRINTER_DIR is
// set, else CUPS, unless a test set a maker of its own.
std::unique_ptr<RawPrinter> NewRawPrinter();
using RawPrinterMaker = std::function<std::unique_ptr<RawPrinter>()>;
// Replaces the maker; an empty one restores the real one. Returns the previous.
RawPrinterMaker SetRawPrinterMaker(RawPrinterMaker maker);

}  // namespace platform
