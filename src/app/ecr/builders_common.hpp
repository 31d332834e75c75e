// What the payment and maintenance request builders share: the message frame, the element
// encodings and the steps around the current operation and the host's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/data/records.hpp"
#include "app/ecr/health_check.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/errors.hpp"

namespace app::ecr::detail {

inline constexpr uint8_t kEcrClass = 0x01;
inline constexpr uint8_t kEcrVersion1 = 1;
inline constexpr uint8_t kEcrVersion2 = 2;
inline constexpr const char* kFlagDirect = "0";  // the terminal reaches the host by itself

// An empty request: version, class 0x01, command, normal frame format.
cvnlib::DataElementList NewMessage(uint8_t command, uint8_t version = kEcrVersion2);

// True when the bridge relays the terminal's host traffic (connection flag not "0").
bool RelaysHostTraffic();

// The operation's reference number for DB81 of [M] and of the dialogue's replies.
void SetCvRefNo(std::string_view cvRefNo);
// [M]: the mandatory tags of the current operation.
void AddMandatoryTags(cvnlib::DataElementList& m);

// The tag's fixed length from the tag table (0 for "n" or no row).
int TagLen(std::string_view tag);
// Amount BCD: the amount times 100 as packed BCD in the tag's length.
void AddAmountBcd(cvnlib::DataElementList& m, std::string_view tag, std::string_view amount);
// Number BCD: the number as packed BCD in the tag's length.
void AddNumberBcd(cvnlib::DataElementList& m, std::string_view tag, std::string_view number);
// Raw: the text's bytes as they are (no padding); an empty text still gives an element.
void AddRaw(cvnlib::DataElementList& m, std::string_view tag, std::string_view text);

// Step 9 of the payment builders: when the bridge relays host traffic, CheckConfigAndHealth,
// the one-time limit on `limitAmount` (when given) and [H]. Moves `m` into `out` on success.
[[nodiscard]] cvnlib::Err FinishWithHost(cvnlib::DataElementList& m,
                                         data::BaseStringResponseJSON& result,
                                         const std::string_view* limitAmount,
                                         cvnlib::DataElementList& out);

}  // namespace app::ecr::detail
