/*
 * Turns a fixed list of rows, each with a key and two texts, into a lookup table for one language
 * and shares it between threads. PrepareMsgMap takes the language from the configuration,
 * BuildMsgMap fills a new map, and PrepareMsgMapFor swaps it into the slot atomically. The lookups
 * load the slot's pointer and search that map without a mutex, which works because a map is not
 * modified once it is in the slot. Until the first build the slot holds an empty map, so lookups
 * find nothing but still have a valid table to search.
 */
#include "app/data/msg_map.hpp"

#include <atomic>

#include "app/data/config.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/strings.hpp"

namespace app::data {

namespace {

// Compared as a whole and by case, so "EN" or "en-US" selects the Mongolian texts just as an empty
// language does.
constexpr const char* kEnglish = "en";

// The short number of the electronic-receipt service that row 401 names.
#define LINVARRO_ERECEIPT_SMS_NUMBER "1234"
// Row 400 and a sentence asking the customer to send an e-mail address by SMS to the
// electronic-receipt service to receive the receipt.
constexpr const char* kReceipt401 =
    "Баримт амжилттай бүртгэгдлээ. Цахим баримтаа авахын тулд и-мэйл "
    "хаягаа " LINVARRO_ERECEIPT_SMS_NUMBER " дугаарт SMS-ээр илгээнэ үү.";

// The rows below fill these fields by position: key, English, Mongolian. All three are plain C
// strings, so swapping two columns still compiles and shows up only as wrong text. Both texts have
// to be given even when they are the same, as in row 001, because the build picks one column for
// the whole table and does not fall back to the other.
struct MsgRow {
  const char* key;
  const char* en;
  const char* mn;
};

// Every key in the order the table is built, with its English and Mongolian texts.
constexpr MsgRow kRows[] = {
    {"000", "Transaction approved.", "Гүйлгээ зөвшөөрөгдсөн."},
    {"SALE-000", "Transaction approved.", "Гүйлгээ зөвшөөрөгдсөн."},
    {"CPM_SALE-000", "Transaction approved.", "Гүйлгээ зөвшөөрөгдсөн."},
    {"VOID-000", "Void transaction approved.", "Буцаалтын гүйлгээ амжилттай."},
    {"ECHO-000", "Test transacation approved.", "Тест гүйлгээ зөвшөөрөгдсөн."},
    {"SKEY-000", "Key download approved.", "Түлхүүр татах амжилттай."},
    {"REFUND-000", "Refund transaction approved.", "Refund гүйлгээ амжилттай."},
    {"STEP4-000", "Transaction approved.", "Гүйлгээ зөвшөөрөгдсөн."},
    {"PREAUTH-000", "Transaction approved.", "Гүйлгээ зөвшөөрөгдсөн."},
    {"PRE_COMPLETE-000", "Transaction approved.", "Гүйлгээ зөвшөөрөгдсөн."},
    {"PRE_CANCEL-000", "Cancelled succesfully.", "Амжилттай цуцаллаа."},
    {"MPM-QR-000", "QR Created successfully.", "QR Амжилттай үүслээ."},
    {"001", "Approve with ID", "Approve with ID"},
    {"002", "ATM performed a partial dispense.", "ATM performed a partial dispense."},
    {"003", "Invalid Data. %s", "Invalid Data. %s"},
    {"005", "SYSTEM ERROR.", "СИСТЕМИЙН АЛДАА."},
    {"020", "Transaction approved.", "Гүйлгээ зөвшөөрөгдсөн."},
    {"095", "Config error.", "Тохируулгын алдаа."},
    {"100", "The transaction was rejected.", "Гүйлгээг хийх боломжгүй."},
    {"101", "The card has expired.", "Картын хугацаа дууссан."},
    {"103", "Please contact with .", "Карт олгосон банктай холбоо барина уу."},
    {"104", "Card restricted.", "Карт хязгаарлагдсан."},
    {"105", "Call security!", "Хамгаалалтын ажилтан дууд!"},
    {"106", "PIN entered incorrectly multiple times.", "ПИН-г олон удаа буруу оруулсан."},
    {"107", "Please Let Cardholder Contact With Issuer.", "Карт олгосон банктай холбоо барина уу."},
    {"109", "Invalid merchant.", "КҮБ-н ID буруу байна."},
    {"110", "Failed to process the amount.", "Дүнг боловсруулж чадсангүй."},
    {"111", "The account is invalid.", "Данс буруу байна."},
    {"116", "Insufficient funds.", "Дансны үлдэгдэл хүрэлцэхгүй байна."},
    {"117", "Invalid pin code.", "ПИН буруу байна."},
    {"118", "Forced post, no account, no System.IO.File.",
     "Forced post, no account, no System.IO.File."},
    {"119", "Illegal transaction", "Гүйлгээ хууль бус байна."},
    {"120", "The transaction was rejected.", "Зөвшөөрөхгүй."},
    {"121", "Card amount limit exceeded.", "Мөнгө гаргах хязгаар хэтэрсэн."},
    {"123", "Card amount limit exceeded", "Картын өдрийн гүйлгээний лимит буюу тоо хэтэрсэн"},
    {"125", "Invalid card.", "Карт буруу байна."},
    {"126", "Pin processing error.", "ПИН боловсруулахад алдаа гарлаа."},
    {"127", "Pin processing error!", "ПИН боловсруулахад алдаа гарлаа!"},
    {"128", "Pin processing error!!!", "ПИН боловсруулахад алдаа гарлаа!!!"},
    {"199", "Expired", "Хугацаа хэтэрсэн"},
    {"200", "The card was rejected.", "Карт хүчингүй байна."},
    {"201", "The card has expired.", "Картын хугацаа дууссан байна."},
    {"202", "The card was rejected.", "Карт хүчингүй байна."},
    {"203", "Call security!!", "Хамгаалалтын ажилтан дууд!!"},
    {"204", "Account restricted.", "Данс хязгаарласан."},
    {"205", "Call security!!!", "Хамгаалалтын ажилтан дууд!!!"},
    {"206", "Invalid pin code.", "ПИН буруу байна."},
    {"208", "The card is restricted!!!.", "Блоклогдсон карт!!!."},
    {"209", "The card was rejected!!!.", "Гүйлгээ хийх боломжгүй карт!!!."},
    {"301", "CvnCrypto error", "CvnCrypto error"},
    {"396", "Server not responding!!!.", "Холболт тасарсан!!!."},
    {"390", "Forbidden", "Үйлдэл хязгаарлагдсан"},
    {"333", "Error!!!.", "Алдаа!!!."},
    {"341", "Card read error.", "Карт унших алдаа."},
    {"342", "The card has expired.", "Хугацаа нь дууссан карт."},
    {"343", "Please insert chip card.", "Чип карт байна оруулна уу."},
    {"344", "Invalid card", "Буруу карт байна"},
    {"346", "Please check goods", "Бараагаа шалгана уу"},
    {"347", "ААН дээр ХЭБ бодохгүй", "ААН дээр ХЭБ бодохгүй"},
    {"350", "Chip card has expired!!!", "Чип картын хугацаа дууссан байна!!!"},
    {"351", "Chip card read error!!!", "Чип Карт уншиж чадахгүй байна!!!"},
    {"366", "User cancelled.", "Хэрэглэгч цуцалсан."},
    {"367", "Invalid card", "Буруу карт"},
    {"377", "Transaction failed!!!", "Гүйлгээ амжилтгүй!!!"},
    {"380", "Internet connection error !!!.", "Алдаа Интернэт холболт !!!."},
    {"381", "Key error !!!.", "Алдаа Түлхүүр !!!."},
    {"382", "Token error !!!.", "Алдаа Token !!!."},
    {"38B", "Transaction not found", "Гүйлгээ олдсонгүй"},
    {"38C", "Transaction already voided", "Гүйлгээ буцаагдсан байна"},
    {"330", "Settlement error", "Нэгтгэл амжилтгүй багц хоосон байна"},
    {"320", "Update failed!!!", "Update амжилтгүй!!!"},
    {"395", "Transaction not found", "Гүйлгээ олдсонгүй"},
    {"460", "Payment Token Not Found /BarCode Not Found/",
     "Payment Token Not Found /BarCode Not Found/"},
    {"461", "User not respond", "User not respond"},
    {"601", "Quonda Create Connection Error", "Quonda Create Connection Error"},
    {"602", "Quonda Not Config", "Quonda Not Config"},
    {"603", "Quonda Connection Write Error", "Quonda Connection Write Error"},
    {"604", "Quonda Invalid TranUniqNumber", "Quonda Invalid TranUniqNumber"},
    {"605", "Quonda Invalid TranDateTime", "Quonda Invalid TranDateTime"},
    {"606", "Quonda invalid command", "Quonda invalid command"},
    {"615", "Quonda Socket Read Error", "Quonda Socket Read Error"},
    {"610", "Quonda MK Decode Problem", "Quonda MK Decode Problem"},
    {"611", "Quonda Bad Master Key", "Quonda Bad Master Key"},
    {"616", "Quonda Data Read Error", "Quonda Data Read Error"},
    {"620", "Quonda Error Code", "Quonda Error Code"},
    {"801", "Issuer not responding.", "Карт олгосон байгууллага хариу өгөхгүй байна."},
    {"901", "Incorrect payment information.", "Төлөлтийн үзүүлэлт буруу."},
    {"902", "Incorrect transaction.", "Гүйлгээ буруу байна."},
    {"903", "Please retry.", "Гүйлгээг дахин оруулна уу."},
    {"904", "The response received is non-standard.", "Хүлээж авсан хариу стандарт бус байна."},
    {"905", "Invalid issuer.", "Карт олгосон байгууллага танигдахгүй байна."},
    {"907", "Issuer not respinding.", "Карт олгосон байгууллага ажиллахгүй байна."},
    {"908", "Invalid issuer.", "Карт олгосон байгууллага танигдахгүй байна."},
    {"909", "SYSTEM ERROR.", "СИСТЕМИЙН АЛДАА."},
    {"910", "Issuer not responding", "Карт олгосон байгууллага ажиллахгүй байна"},
    {"911",
     "Smart Vista FE-д энэ гүйлгээний зөвшөөрөх эсвэл цуцлах оролдлогийн тухай мэдээлэл байхгүй "
     "байна.",
     "Smart Vista FE-д энэ гүйлгээний зөвшөөрөх эсвэл цуцлах оролдлогийн тухай мэдээлэл байхгүй "
     "байна."},
    {"912", "Response timed out.", "Хариу хүлээх хугацаа хэтэрсэн."},
    {"913", "Duplicate transaction received.", "Давхардсан гүйлгээ хүлээж авлаа."},
    {"914", "Original transaction not found.", "Гүйлгээний эх хувь олдсонгүй."},
    {"915", "Invalid void.", "Буцаалтын дүн нь анхныхаас их байна. Буцаалтыг зогсоов."},
    {"916", "Debt not found.", "Өр олдсонгүй."},
    {"920", "Pin processing error.", "ПИН боловсруулахад алдаа гарлаа."},
    {"923", "Request processing.", "Хүсэлтийг боловсруулж байна."},
    {"940", "Please remove card.", "Картыг авна уу. Онцгой нөхцөл гарав."},
    {"D01", "Invalid card number or card not supported", "Картын төрөлийг дэмжихгүй"},
    {"D02", "Parameter error.", "Parameter error."},
    {"D03", "Wrong terminal.", "Буруу терминал байна."},
    {"D04", "Initialize error.", "Өөр газар холболт хийсэн байна."},
    {"D05", "Up to date.", "Update хийх шаардлагатай."},
    {"D06", "Up to date.", "Update хийх шаардлагагүй."},
    {"D07", "Data Lost.", "Data Lost."},
    {"D08", "Data values inconsistent.", "Өгөгдөлийн утга зөрүүтэй байна."},
    {"D09", "Not support command", "Not support command"},
    {"D10", "Init Type Error", "Init Type Error"},
    {"B06", "TREVO PRID давхардаж байна.", "TREVO PRID давхардаж байна."},
    {"W29", "Bad token", "Bad token"},
    {"W31", "Bad expire date", "Bad expire date"},
    {"W32", "Bad expire date format", "Bad expire date format"},
    {"400", "Баримт амжилттай бүртгэгдлээ.", "Баримт амжилттай бүртгэгдлээ."},
    {"401", kReceipt401, kReceipt401},
    {"402", "Баримт амжилттай бүртгэгдлээ. Цахим баримтын логик дутуу!!!.",
     "Баримт амжилттай бүртгэгдлээ. Цахим баримтын логик дутуу!!!."},
    {"450", "Transaction not found.", "Гүйлгээ олдсонгүй."},
    {"451", "Таны EBarimt бүртгэл бүрэн биш байна !!!.",
     "Таны EBarimt бүртгэл бүрэн биш байна !!!."},
    {"483", "Утас бүртгэлгүй байна!!!.", "Утас бүртгэлгүй байна!!!."},
    {"E001", "Initialize hiih shaardlagatai", "Initialize hiih shaardlagatai"},
    {"E002", " Configure hiih shaardlagatai", " Configure hiih shaardlagatai"},
    {"E003", "Tuhuurumjtei haritshad aldaa garlaa port neeh haah bichih unshih",
     "Tuhuurumjtei haritshad aldaa garlaa port neeh haah bichih unshih"},
    {"E004", "Tohirgoonii file", "Tohirgoonii file"},
    {"E005", "Servertei haritshad aldaa garlaa", "Servertei haritshad aldaa garlaa"},
    {"E006", "DATA Protocoliin daguu bish baina", "DATA Protocoliin daguu bish baina"},
    {"E007", "Ugugdul dutuu", "Ugugdul dutuu"},
};

// Gives access to the published pointer itself. Being a function-local static, it is set up on the
// first call, so even code that runs during static initialization finds a table. Publishing
// replaces the pointer while other threads read it, so it must be touched only through
// std::atomic_load and std::atomic_store; a plain copy or assignment through this reference would
// be a data race.
std::shared_ptr<const MsgMap>& Slot() {
  static std::shared_ptr<const MsgMap> slot = std::make_shared<const MsgMap>();
  return slot;
}

}  // namespace

MsgMap BuildMsgMap(std::string_view appLang) {
  const bool english = appLang == kEnglish;
  MsgMap m;
  // The map owns copies of the chosen texts. Since emplace does not overwrite, a key listed twice
  // would keep the text of its first row and the later row would be ignored silently. A %s in a
  // text, as in row 003, is stored unchanged.
  for (const auto& row : kRows) m.emplace(row.key, english ? row.en : row.mn);
  return m;
}

// Follows the row order, which differs from the sorted order of the map: here "000" is followed by
// "SALE-000", in the map by "001". The list depends on neither the language nor a published table,
// so it can be used before the first build. It is built once, and the returned reference stays
// valid until static objects are destroyed at exit.
const std::vector<std::string>& MsgMapKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& row : kRows) k.emplace_back(row.key);
    return k;
  }();
  return keys;
}

void PrepareMsgMapFor(std::string_view appLang) {
  // The whole map is built before the slot is touched. If building throws, the previous table
  // stays published, and readers never see a half-filled one.
  auto table = std::make_shared<const MsgMap>(BuildMsgMap(appLang));
  // A thread that loaded the old pointer keeps a usable table, which is freed when its last holder
  // lets go. If two threads publish at once, the later store wins as a whole and the languages are
  // not mixed.
  std::atomic_store(&Slot(), std::move(table));
}

// The language is read once per call, so a later change of app_lang shows in the texts only after
// this runs again.
void PrepareMsgMap() { PrepareMsgMapFor(ReadConfig().AppLang); }

// The returned pointer keeps its table alive but does not follow later builds. Code that holds on
// to it continues to see the old language, so load it again when the current one is needed.
std::shared_ptr<const MsgMap> GlMsgMap() { return std::atomic_load(&Slot()); }

std::string MsgMapText(std::string_view key) {
  // Held in a local so that this table outlives the lookup even when another thread publishes a
  // new one in between.
  const auto table = GlMsgMap();
  return cvnlib::ValueOf(*table, key);
}

// Looks up the joined key only, with no fallback to the bare code. "SALE" and "000" become
// "SALE-000", which has a row, but "SALE" and "116" become "SALE-116", which has none and gives
// "", although "116" alone has a text. A caller that wants the general text must ask for the code
// by itself.
std::string MsgMapText(std::string_view label, std::string_view code) {
  return MsgMapText(cvnlib::Format("%s-%s", label, code));
}

// Tables of both languages are built from the same rows, so after the first build the answer for a
// key does not depend on the language. Before that it is false for every key.
bool MsgMapHas(std::string_view key) {
  const auto table = GlMsgMap();
  // Both iterators must come from the same map, so the pointer is loaded once above; calling
  // GlMsgMap twice could compare iterators of two different tables. The map's transparent
  // comparison lets find take the view without building a string.
  return table->find(key) != table->end();
}

}  // namespace app::data
