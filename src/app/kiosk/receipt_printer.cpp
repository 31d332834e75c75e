/*
 * Turns a list of typed lines into one printer byte stream and sends it through the platform's raw
 * printer. The stream is complete before the printer is opened, so a bad line is logged or
 * replaced by text and does not stop the job. The job then runs in a fixed order of open,
 * document, page and write, and scope guards end or cancel the document before they close the
 * printer. Platform calls report failure as a non-empty text, which is logged and, up to the
 * write, returned as an error.
 */
#include "app/kiosk/receipt_printer.hpp"

#include "app/util/print_raster.hpp"
#include "cvnlib/log.hpp"
#include "platform/raw_printer.hpp"

namespace app::hw {

namespace {

// Sent first so that settings left over from an earlier job do not carry into this one.
constexpr uint8_t kInit[] = {0x1B, 0x40};             // ESC @
constexpr uint8_t kCentre[] = {0x1B, 0x61, 0x01};     // ESC a 1
// BuildPrintStream adds no line break after a text line, so the line feed pushes out a last
// unfinished line before the cut.
constexpr uint8_t kEnd[] = {0x0A, 0x1D, 0x56, 0x01};  // line feed, GS V 1 (partial cut)

void Append(cvnlib::Bytes& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

void AppendText(cvnlib::Bytes& out, std::string_view t) {
  out.insert(out.end(), t.begin(), t.end());
}

// Returns -1 for anything that is not a hex digit, so callers have to check the sign before
// shifting.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

cvnlib::Bytes BuildPrintStream(const std::vector<PrintLine>& lines) {
  cvnlib::LOGDebug("*** Start[Print] ***");
  cvnlib::Bytes out;
  // Room up front: g++ 12 wrongly warns (-Wstringop-overflow) when inserts grow a tiny vector.
  out.reserve(4096);
  Append(out, kInit);
  for (const PrintLine& line : lines) {
    if (line.LineType == "text") {
      // Converted into a buffer of its own, so a line that fails leaves no partial text in the
      // stream; the line is left out and the rest still prints.
      cvnlib::Bytes text;
      std::string why;
      if (util::Utf8ToWin1251(util::Win1251Prepare(line.Data), text, &why)) {
        Append(out, text);
      } else {
        cvnlib::LOGError("Encoding Error %s [%s]", why, line.Data);
      }
    } else if (line.LineType == "qr") {
      AppendText(out, "QR ");
    } else if (line.LineType == "image") {
      Append(out, kCentre);
      cvnlib::LOGDebug("PrintImageType %s", line.LineType);
      // The bytes decoded before the first bad digit are used.
      cvnlib::Bytes image;
      image.reserve(line.Data.size() / 2);
      size_t i = 0;
      // Takes two digits at a time: "A5" gives 10 << 4 | 5 = 165. With "1B4" the loop stops at i =
      // 2 for want of a second digit, and with "1Bzz40" it breaks there; both keep only 0x1B.
      for (; i + 1 < line.Data.size(); i += 2) {
        const int hi = HexDigit(line.Data[i]), lo = HexDigit(line.Data[i + 1]);
        if (hi < 0 || lo < 0) break;
        image.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
      // One test covers both endings, since `i` reaches the full length only when every digit was
      // used.
      if (i < line.Data.size())
        cvnlib::LOGError("Print image Decode Error %s",
                         cvnlib::Format("encoding/hex: invalid byte or odd length at %d", i));
      util::WriteImage(image, out);
    } else {
      // The notice is printed on the receipt itself, so an unknown type shows up on paper.
      AppendText(out, cvnlib::Format("Not Supported Type %s", line.LineType));
    }
  }
  Append(out, kEnd);
  return out;
}

cvnlib::Err PrintOperation(const std::string& /*serviceName*/, const PrintDoc& doc,
                           data::HwBaseResult& result) {
  cvnlib::LOGDebug("*** PrintOperation");
  auto printer = platform::NewRawPrinter();
  std::vector<std::string> names;
  if (auto why = printer->ListPrinters(names); !why.empty()) {
    cvnlib::LOGDebug("Find Printer error %s", why);
    return cvnlib::NewErrByCode("CONFIG", "Printer Find Error %s", why);
  }
  // The names are only logged; the printer opened below comes from PrinterName(), and nothing here
  // compares the two.
  for (const auto& n : names) cvnlib::LOGDebug("Find default Printer %s", n);
  const cvnlib::Bytes stream = BuildPrintStream(doc.Lines);

  const std::string name = platform::PrinterName();
  if (auto why = printer->Open(name); !why.empty()) {
    cvnlib::LOGError("Printer \"%s\" Open  error %s", name, why);
    return cvnlib::NewErrByCode("CONFIG", "Printer Open Error %s", why);
  }
  // Declared before DocEnder and so destroyed after it: the document is ended or cancelled while
  // the printer is still open.
  struct Closer {
    platform::RawPrinter& p;
    ~Closer() { (void)p.Close(); }
  } closer{*printer};
  // A failure here returns before DocEnder exists, so a document that never started is neither
  // ended nor cancelled.
  if (auto why = printer->StartDoc(doc.DocName, "RAW"); !why.empty()) {
    cvnlib::LOGError("Printer Start Doc Error %s", why);
    return cvnlib::NewErrByCode("CONFIG", "Printer Start Doc Error %s", why);
  }
  // From here a failed or short write cancels the job: a stream cut inside a raster command
  // would make the printer swallow the next job.
  bool cancel = false;
  struct DocEnder {
    platform::RawPrinter& p;
    // A reference, so that setting `cancel` just before a return still decides what the destructor
    // does.
    bool& cancel;
    ~DocEnder() {
      if (cancel) {
        p.CancelDoc();
      } else if (auto why = p.EndDoc(); !why.empty()) {
        // Only logged, because the destructor runs once the return value is settled; the caller
        // has already been given success.
        cvnlib::LOGError("Print End Document Error %s", why);
      }
    }
  } ender{*printer, cancel};
  if (auto why = printer->StartPage(); !why.empty()) {
    cvnlib::LOGError("Printer Start Page Error %s", why);
    cancel = true;
    return cvnlib::NewErrByCode("CONFIG", "Printer Start Page Error %s", why);
  }
  size_t written = 0;
  if (auto why = printer->Write(stream, written); !why.empty()) {
    cvnlib::LOGError("Print Write Error %s", why);
    cancel = true;
    return cvnlib::NewErrByCode("E065", "Parameter Error [%s]", why);
  }
  // A write can report no error and still take fewer bytes, so the count is checked separately.
  if (written != stream.size()) {
    cvnlib::LOGError("Print Transfer Error %d != %d", written, stream.size());
    cancel = true;
    return cvnlib::NewErrByCode("E065", "Print Transfer Error %d != %d", written, stream.size());
  }
  // All bytes have been accepted by now, so a failed page end is logged and the job still counts
  // as printed.
  if (auto why = printer->EndPage(); !why.empty()) cvnlib::LOGError("Print End Page Error %s", why);
  result.Status = true;
  result.Ret["response_code"] = "000";
  result.Ret["response_msg"] = "SUCCESS";
  return std::nullopt;
}

}  // namespace app::hw
