#include "app/ecr/builders_common.hpp"

#include <algorithm>
#include <string>

#include "app/data/current_proc.hpp"
#include "app/data/device_info.hpp"
#include "app/ecr/builders_payment.hpp"
#include "app/ecr/tag_validation.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/strings.hpp"
#include "cvnlib/tag_table.hpp"

namespace app::ecr::detail {

namespace {

// a < b for exact decimals, worked out on whole numbers at a common scale (so that zero,
// whose digits are "0", compares right against a value with decimals).
bool DecimalLess(const cvnlib::Decimal& a, const cvnlib::Decimal& b) {
  if (a.IsNegative() != b.IsNegative()) return a.IsNegative();
  const int scale = std::max(a.Decimals(), b.Decimals());
  std::string x = a.Shift(scale).String(), y = b.Shift(scale).String();
  if (a.IsNegative()) std::swap(x, y);
  if (!x.empty() && x[0] == '-') x.erase(0, 1);
  if (!y.empty() && y[0] == '-') y.erase(0, 1);
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

}  // namespace

cvnlib::DataElementList NewMessage(uint8_t command, uint8_t version) {
  cvnlib::DataElementList m;
  m.EcrVersion = version;
  m.EcrClass = kEcrClass;
  m.EcrCommand = command;
  m.PType = cvnlib::ECRProtocolType::Normal;
  return m;
}

bool RelaysHostTraffic() { return data::GlDeviceInfo().GetConnectionFlag() != kFlagDirect; }

void SetCvRefNo(std::string_view cvRefNo) {
  data::GlCurrentProc().Update([&](data::CurrentProc& p) { p.CvRefNo = std::string(cvRefNo); });
}

void AddMandatoryTags(cvnlib::DataElementList& m) { data::GlCurrentProc().MergeMandatoryTags(m); }

int TagLen(std::string_view tag) {
  return cvnlib::ParseWhole<int>(cvnlib::LookupTagDef(tag).Len).value_or(0);
}

void AddAmountBcd(cvnlib::DataElementList& m, std::string_view tag, std::string_view amount) {
  m.AddBytesElement(tag, BcdFromUint(amount, TagLen(tag), true));
}

void AddNumberBcd(cvnlib::DataElementList& m, std::string_view tag, std::string_view number) {
  m.AddBytesElement(tag, BcdFromUint(number, TagLen(tag), false));
}

void AddRaw(cvnlib::DataElementList& m, std::string_view tag, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  m.AddBytesElement(tag, std::span<const uint8_t>(p, text.size()));
}

cvnlib::Err FinishWithHost(cvnlib::DataElementList& m, data::BaseStringResponseJSON& result,
                           const std::string_view* limitAmount, cvnlib::DataElementList& out) {
  out = {};
  if (RelaysHostTraffic()) {
    std::optional<HealthSettings> settings;
    if (auto err = CheckConfigAndHealth(result, settings)) return err;
    if (limitAmount) {
      // Exact decimals: an amount one hundredth above the limit is refused, an equal one not.
      // A limit the host did not send (or that is no number) counts as 0.
      std::string_view limitText;
      if (settings) {
        if (auto it = settings->find(kSetOneTimeMaxLimit); it != settings->end())
          limitText = it->second;
      }
      const auto amount = cvnlib::Decimal::ParseOrZero(*limitAmount);
      const auto limit = cvnlib::Decimal::ParseOrZero(limitText);
      if (DecimalLess(limit, amount)) return cvnlib::NewErrByCode("003", kTextOverLimit);
    }
    JSONtoTLV(m, settings);
  }
  out = std::move(m);
  return {};
}

}  // namespace app::ecr::detail
