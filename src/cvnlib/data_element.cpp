// Encoders, displays and conversions of terminal message elements.
#include "cvnlib/data_element.hpp"

namespace cvnlib {

std::string DataElement::DisplayValue() const { return {}; }
std::string DataElement::ReadUnicodeBOM() const { return {}; }
void DataElementList::AddStringElement(std::string_view, std::string_view) {}
Bytes DataElementList::AddDynamicElement(std::string_view, std::string_view) { return {}; }
Err DataElementList::AddBcdFromString(std::string_view, std::string_view) { return {}; }
void DataElementList::AddBcdElement(std::string_view, int64_t) {}
void DataElementList::AddStrByteLimit(std::string_view, std::string_view, int) {}
void DataElementList::AddStrByteSplit(std::string_view, std::string_view, int) {}
void DataElementList::AddDataByteSplit(std::string_view, std::span<const uint8_t>, int) {}
void DataElementList::AddExtraPrintBlock(std::string_view, std::string_view, std::string_view,
                                         std::string_view) {}
void DataElementList::SetValue(std::string_view, std::string_view) {}
void DataElementList::AddBytesElement(std::string_view, std::span<const uint8_t>) {}
const DataElement* DataElementList::Find(std::string_view) const { return nullptr; }
std::string DataElementList::GetValueByFormat(std::string_view) const { return {}; }
Err DataElementList::GetValueByFormatUint100(std::string_view, int64_t& cents) const {
  cents = 0;
  return {};
}
void DataElementList::GetJSON(StringMap&) const {}
void DataElementList::GetJSONOutside(StringMap&) const {}
void DataElementList::ShowTags(std::string_view) const {}
std::string DataElementList::ShowTagsText(std::string_view) const { return {}; }
bool DataElementList::HasSecretElement() const { return false; }
Bytes BcdFromUint(std::string_view, int, bool) { return {}; }
ParseFailure parseCents(std::string_view, int64_t& cents) {
  cents = 0;
  return {};
}
std::string VersionOrdinal(std::string_view v) { return std::string(v); }
Err AmountStrToFloat(std::string_view, std::string_view, double& value) {
  value = 0;
  return {};
}
std::string HexDump(std::span<const uint8_t>) { return {}; }

}  // namespace cvnlib
