// The kiosk's receipt printing: a document of typed lines becomes one ESC/POS stream (initialise,
// the lines, a line feed, the partial cut) sent unchanged to the receipt printer as one raw job.
#pragma once

#include <string>
#include <vector>

#include "app/data/operation_records.hpp"
#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

namespace app::hw {

struct PrintLine {
  std::string LineType;  // line_type: "text", "qr" or "image"
  std::string Data;      // data: the text, or the image as hex digits
};

struct PrintDoc {
  std::string DocName;  // doc_name: the job's title
  std::vector<PrintLine> Lines;
};

// The byte stream of a document (what PrintOperation sends).
cvnlib::Bytes BuildPrintStream(const std::vector<PrintLine>& lines);

// Prints the document on the configured printer; fills `result` on success.
[[nodiscard]] cvnlib::Err PrintOperation(const std::string& serviceName, const PrintDoc& doc,
                                         data::HwBaseResult& result);

}  // namespace app::hw
