// The partner API.
#include "app/api/partner/partner_api.hpp"

#include "app/api/index_view.hpp"
#include "app/api/responses.hpp"
#include "app/api/web/terminal_handlers.hpp"
#include "app/api/web/web_common.hpp"
#include "app/operation/host_only.hpp"
#include "cvnlib/decimal.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/strings.hpp"

namespace app::api::partner {

namespace {

using cvnlib::Err;
using data::ojson;
using web::Answer;
using web::DecodeBody;
using web::PutCode;
using web::PutShort;

struct LoyaltyCardPostJSON {
  static constexpr const char* kTypeName = "LoyaltyCardPostJSON";
  std::string CvRefNo, PaymentToken;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("payment_token", PaymentToken, 0);
  }
};

// An empty car_number or cv_ref_no is refused by the handler, while nfc_id is passed on even when
// empty.
struct CheckCarPostJSON {
  static constexpr const char* kTypeName = "CheckCarPostJSON";
  std::string CvRefNo, CarNumber, NfcID;
  template <class V>
  void Visit(V&& v) {
    v("cv_ref_no", CvRefNo, 0);
    v("car_number", CarNumber, 0);
    v("nfc_id", NfcID, data::kOpt);
  }
};

struct CpmSalePostJSON {
  static constexpr const char* kTypeName = "CpmSalePostJSON";
  std::string Amount, CvRefNo, PaymentToken, SaleType, PrgName;
  template <class V>
  void Visit(V&& v) {
    v("amount", Amount, 0);
    v("cv_ref_no", CvRefNo, 0);
    v("payment_token", PaymentToken, 0);
    v("sale_type", SaleType, data::kOpt);
    v("prg_name", PrgName, 0);
  }
};

// Every handler starts from a reply already marked OK, so the later steps only have to write to it
// when something fails or the host returns data.
template <class R>
R NewReply() {
  R r;
  r.Ret = {};
  r.StatusCode = data::StatusOK;
  return r;
}

// True means the reply has already been sent and the handler must return at once; answering again
// would write a second reply. RefuseMissing follows the same rule.
template <class R>
bool RefuseUnregistered(Context& c, R& r) {
  if (web::Registered()) return false;
  PutCode(r, web::kErrNotRegistered, web::kTextNotRegistered);
  Answer(c, r);
  return true;
}

// "ng" with no code and one line per missing member.
template <class R>
bool RefuseMissing(Context& c, R& r,
                   std::initializer_list<std::pair<std::string_view, const char*>> members) {
  // Collects all the gaps before answering, so the caller learns of them in one reply. The texts
  // end in a line break themselves: with both members of a loyalty request empty, the body is two
  // lines in the order of the list.
  std::string lines;
  for (const auto& [value, line] : members)
    if (value.empty()) lines += line;
  if (lines.empty()) return false;
  r.StatusCode = data::StatusNG;
  r.Msg = {};
  r.Msg.Body = lines;
  Answer(c, r);
  return true;
}

std::string Trim(std::string_view s) {
  const auto blank = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Returns no error when the sale may go on. saleType and prgName are logged but never refused, so
// the sale must cope with whatever they hold.
Err cleanCpmSaleData(std::string_view amount, std::string_view cvRefNo,
                     std::string_view paymentToken, std::string_view saleType,
                     std::string_view prgName) {
  // The payment token goes into the log only through MaskValue; keep it so when changing this
  // line.
  cvnlib::LOGDebug(
      "*** cleanCpmSaleData %+v\n",
      cvnlib::Format("{Amount:%s CvRefNo:%s PaymentToken:%s SaleType:%s PrgName:%s}", amount,
                     cvRefNo, cvnlib::MaskValue(paymentToken), saleType, prgName));
  if (cvRefNo.empty())
    return cvnlib::NewErrByCode("003", cvnlib::Format(kTextEmptyParam, "cv_ref_no"));
  if (paymentToken.empty())
    return cvnlib::NewErrByCode("003", cvnlib::Format(kTextEmptyParam, "payment_token"));
  if (amount.empty()) return cvnlib::NewErrByCode("003", cvnlib::Format(kTextEmptyParam, "amount"));
  // An amount of blanks only is not empty, so it passes the test above and reaches the parser as
  // an empty text.
  const std::string trimmed = Trim(amount);
  // Amounts are read exactly, as everywhere in the bridge: no exponents, "NaN" or "Inf".
  const std::optional<cvnlib::Decimal> value = cvnlib::Decimal::Parse(trimmed);
  if (!value) {
    return cvnlib::NewErrByCode(
        kErrAmount, cvnlib::Format("strconv.ParseFloat: parsing %q: invalid syntax", trimmed));
  }
  if (value->IsZero() || value->IsNegative()) {
    const std::string text = value->String();
    // A positive amount never gets here, so the plus sign is only ever put before a zero.
    const std::string signedText = value->IsNegative() ? text : "+" + text;
    return cvnlib::NewErrByCode(kErrAmount, cvnlib::Format(kTextBadAmount, signedText));
  }
  return std::nullopt;
}

void GetLoyaltyCardAPIView(Context& c) {
  cvnlib::LOGDebug("*** GetLoyaltyCardAPIView ***");
  LoyaltyCardPostJSON req;
  // When decoding fails the handler leaves without writing a reply of its own. The registration
  // test comes next and the members last, so an unregistered bridge gives that answer even to an
  // incomplete request.
  if (!DecodeBody(c, req)) return;
  auto r = NewReply<data::BaseResponseJSON>();
  if (RefuseUnregistered(c, r)) return;
  if (RefuseMissing(c, r,
                    {{req.CvRefNo, kTextNeedCvRefNo}, {req.PaymentToken, kTextNeedPaymentToken}}))
    return;
  // The operation fills r in place and PutShort writes a failure into the same object, so success
  // and failure share the one Answer below.
  if (Err err = operation::GetLoyaltyCardTransaction(req.CvRefNo, req.PaymentToken, r))
    PutShort(r, *err);
  Answer(c, r);
}

void CheckCarAPIView(Context& c) {
  cvnlib::LOGDebug("*** GetCheckCarAPIView ***");
  CheckCarPostJSON req;
  if (!DecodeBody(c, req)) return;
  auto r = NewReply<data::BaseResponseJSON>();
  if (RefuseUnregistered(c, r)) return;
  if (RefuseMissing(c, r, {{req.CvRefNo, kTextNeedCvRefNo}, {req.CarNumber, kTextNeedCarNumber}}))
    return;
  // NfcID was not part of the check above, so the operation may receive it empty.
  if (Err err = operation::CheckCarTransaction(req.CvRefNo, req.CarNumber, req.NfcID, r))
    PutShort(r, *err);
  Answer(c, r);
}

void CpmSaleAPIView(Context& c) {
  cvnlib::LOGDebug("*** CpmSaleAPIView");
  CpmSalePostJSON req;
  if (!DecodeBody(c, req)) return;
  auto r = NewReply<data::BaseStringResponseJSON>();
  if (RefuseUnregistered(c, r)) return;
  // Checks the request without changing it: the trimmed amount stays inside the check, and the
  // sale below receives req.Amount as it was sent, surrounding blanks included.
  const Err clean =
      cleanCpmSaleData(req.Amount, req.CvRefNo, req.PaymentToken, req.SaleType, req.PrgName);
  cvnlib::LOGDebug("*** cleanErr %+v\n", clean);
  if (clean) {
    // A refused request is answered with the object ErrorToResponse builds, not with r, unlike the
    // other failures in this handler.
    c.JSON(200, data::ToJSON(ErrorToResponse(*clean)));
    return;
  }
  // The host's transaction id stays with this request: the current-operation record belongs
  // to whatever the cash register runs meanwhile.
  std::string hostId;
  Err err = operation::CpmSaleTransaction(req.Amount, req.CvRefNo, req.PaymentToken, req.SaleType,
                                          req.PrgName, r, &hostId);
  cvnlib::LOGDebug("*** CpmSaleAPIView %+v\n", LogJSONText(ojson(r)));
  if (err) {
    PutShort(r, *err);
    return Answer(c, r);
  }
  // The host's "_id" is logged and then taken out, so the caller does not get it in the reply. The
  // log line must stay before the erase, which invalidates the iterator.
  if (auto it = r.Ret.find("_id"); it != r.Ret.end()) {
    cvnlib::LOGDebug("resp.Ret._id %+v\n", it->second);
    r.Ret.erase(it);
  }
  Answer(c, r);
}

// The handlers are bound without any lock around them, so they can run beside a cash register
// operation and should keep their state in local variables.
void RegisterPartnerRoutes(Router& router) {
  router.POST("/v1/get-loyalty-card", GetLoyaltyCardAPIView, "GetLoyaltyCardAPIView");
  router.POST("/v1/get-car-id", CheckCarAPIView, "CheckCarAPIView");
  router.POST("/v1/cpm-sale", CpmSaleAPIView, "CpmSaleAPIView");
}

}  // namespace app::api::partner
