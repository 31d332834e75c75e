// The secret tags and JSON keys, and their masks.
#include "cvnlib/mask.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "cvnlib/strings.hpp"

namespace cvnlib {

namespace {

// Tags whose values never reach a log line: card numbers (the prepaid, gift, fuel and transport
// cards' too) and card data, ISO data, master-key components, network key, passwords and PINs,
// QR and payment tokens, card keys and the PIN buffer.
constexpr std::array<std::string_view, 30> kSecretTags = {
    "DB99", "DB02", "D897", "DD10",  // iso_99, pan, qrshare_pan, pan
    "DBA1", "DBA2", "DBA3",          // comp_1 .. comp_3
    "D604",                          // network_encryption_key
    "DBCB", "CB45", "DB88",          // auth_pass, password, Password
    "CC03", "CC21",                  // user_pin, wifi_pass
    "DD02", "DD1A",                  // qr_data, payment_token
    "D85A", "D86A",                  // key_a, key_b
    "E008",                          // pin_buffer
    "CB10", "CB11",                  // uni_old_pass, uni_new_pass
    "DB05",                          // quonda_cardnumber
    "CC1E", "C205", "C206", "CE02",  // card_no, card_no, card_nfc_no, giftcard_card_no
    "E101", "D879", "D89A",          // card_data, bonus_card_data, sectordata
    "CB3A", "C202",                  // uni_cardid, card_serial_no
};

// Tags of whole card numbers, and of card data that holds one.
constexpr std::string_view kCardNumberTags[] = {"DB02", "DD10", "D897", "DB05",
                                                "CC1E", "C205", "C206", "CE02"};
constexpr std::string_view kCardDataTags[] = {"E101", "D879", "D89A"};

bool InFold(std::span<const std::string_view> set, std::string_view tag) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view s) { return EqualFold(s, tag); });
}

// Keys whose values are whole card numbers.
constexpr std::string_view kCardNumberJsonKeys[] = {
    "pan",         "qrshare_pan",      "quonda_cardnumber", "card_no",
    "card_nfc_no", "giftcard_card_no", "masked_pan",
};

// JSON keys of those tags, and the secret members of host requests and replies (the
// registration's connection key and the installer's e-mail among them).
constexpr std::string_view kSecretJsonKeys[] = {
    "iso_99",
    "DB98",
    "pan",
    "qrshare_pan",
    "comp_1",
    "comp_2",
    "comp_3",
    "network_encryption_key",
    "auth_pass",
    "password",
    "Password",
    "user_pin",
    "wifi_pass",
    "qr_data",
    "payment_token",
    "key_a",
    "key_b",
    "pin_buffer",
    "uni_new_pass",
    "uni_old_pass",
    "pin",
    "pin_block",
    "token_data",
    "access_token",
    "refresh_token",
    "Authorization",
    "client_secret",
    "quonda_cardnumber",
    "payment_method_id",
    "emv_data",
    "trc",
    "email",
    "card_no",
    "card_nfc_no",
    "giftcard_card_no",
    "card_data",
    "bonus_card_data",
    "sectordata",
    "uni_cardid",
    "card_serial_no",
};

constexpr std::string_view kMaskOther = "****";

template <class J>
J MaskJsonImpl(const J& j) {
  return MaskJsonWith(j, [](const std::string& key, const J& v) -> std::optional<J> {
    if (!IsSecretJsonKey(key) || v.is_null()) return std::nullopt;
    if (v.is_string()) return J(MaskValue(v.template get_ref<const std::string&>()));
    return J(std::string(kMaskOther));
  });
}

}  // namespace

bool IsSecretTag(std::string_view tag) { return InFold(kSecretTags, tag); }

bool IsSecretJsonKey(std::string_view key) {
  return std::find(std::begin(kSecretJsonKeys), std::end(kSecretJsonKeys), key) !=
         std::end(kSecretJsonKeys);
}

bool IsCardNumberJsonKey(std::string_view key) {
  return std::find(std::begin(kCardNumberJsonKeys), std::end(kCardNumberJsonKeys), key) !=
         std::end(kCardNumberJsonKeys);
}

bool IsCardNumberTag(std::string_view tag) { return InFold(kCardNumberTags, tag); }
bool IsCardDataTag(std::string_view tag) { return InFold(kCardDataTags, tag); }
bool IsCardTag(std::string_view tag) { return IsCardNumberTag(tag) || IsCardDataTag(tag); }

std::string MaskValue(std::string_view value) { return std::string(value.size(), '*'); }

nlohmann::json MaskJson(const nlohmann::json& j) { return MaskJsonImpl(j); }
nlohmann::ordered_json MaskJson(const nlohmann::ordered_json& j) { return MaskJsonImpl(j); }

std::map<std::string, std::string> MaskStringMap(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out = m;
  for (auto& [k, v] : out) {
    if (IsSecretJsonKey(k)) v = MaskValue(v);
  }
  return out;
}

}  // namespace cvnlib
