// The access token against the simulated host's token path: reuse margin, refresh and
// password grants, the fallback after a refusal, revocation, storage per terminal.
#include "app/backend/access_token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/backend/host_client.hpp"
#include "app/crypto/ciphers.hpp"
#include "platform/folders.hpp"
#include "sim/host_sim_fixture.hpp"

namespace {

using app::backend::GetAccessToken;
using app::backend::TokenDataJSON;
using nlohmann::ordered_json;
using sim::HostReply;
using ::testing::HasSubstr;

constexpr const char* kTokenPath = "/v1/access_token";

// SetUp registers the bridge but leaves no token stored, so a first GetAccessToken with nothing
// else prepared has to ask the host. Tests that need an earlier token put one in with StoreOwn.
class AccessTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside SetUp keeps the test body from running, so tests can use env_ without
    // checking it again.
    ASSERT_TRUE(env_.ok()) << env_.error();
    env_.Register();
  }
  sim::HostSim& host() { return env_.host(); }

  // Opens a stored token text with the key taken from the configuration as it stands now, so it
  // must be called under the same key settings that sealed the text. A text that does not open to
  // JSON makes parse throw, which fails the test.
  static TokenDataJSON Stored(const std::string& text) {
    TokenDataJSON t;
    from_json(ordered_json::parse(app::data::DecryptWithSettingsKey(app::data::ReadConfig(), text)),
              t);
    return t;
  }
  static TokenDataJSON OwnStored() {
    return Stored(app::data::ReadConfig().TokenSettings.TokenData);
  }
  // Seals with EncryptTokenData so that the code under test reads the token the way it reads its
  // own. The function returns void because ASSERT_FALSE leaves it with a bare return; on a sealing
  // failure the configuration stays as it was, but the calling test goes on.
  static void StoreOwn(const TokenDataJSON& t) {
    std::string text;
    ASSERT_FALSE(app::backend::EncryptTokenData(t, text));
    app::data::ChangeConfigNoSave(
        [&](app::data::SysConfigData& c) { c.TokenSettings.TokenData = text; });
  }

  sim::HostTestEnv env_;
};

TEST_F(AccessTokenTest, PasswordGrantThenReuseUntil180SecondsBeforeExpiry) {
  std::string token;
  // An Err tests true when it holds an error, so ASSERT_FALSE is the check for success here and in
  // the tests below.
  ASSERT_FALSE(GetAccessToken(false, token));
  ASSERT_EQ(host().Count(kTokenPath), 1u);
  auto first = host().Last(kTokenPath);
  EXPECT_EQ(first->form.at("grant_type"), "password");
  EXPECT_EQ(first->form.at("username"), sim::kTestAuthUser);
  EXPECT_EQ(first->form.at("password"), sim::kTestAuthPass);
  EXPECT_EQ(first->form.at("client_id"), sim::kTestClientId);
  EXPECT_EQ(first->form.at("client_secret"), sim::kTestClientSecret);
  // Lookups by key cannot show in which order the members were sent, so the order is compared
  // separately. It is alphabetical, with client_id first and username last.
  EXPECT_EQ(first->form_order, "client_id,client_secret,grant_type,password,username");
  EXPECT_FALSE(first->HasHeader("Authorization"));
  EXPECT_EQ(token, host().IssuedTokens().back());
  // The equality can be exact because the test clock moves only through Advance: an hour counted
  // from now is still the hour that was counted when the grant was stored.
  EXPECT_EQ(OwnStored().ExpiresIn, app::backend::LocalDateTimeIn(std::chrono::seconds(3600)));
  EXPECT_TRUE(app::data::GlDeviceInfo().GetLinvarHasSync());
  EXPECT_FALSE(app::data::GlDeviceInfo().GetLinvarNeedAccessToken());

  // 181 s before expiry: reused, nothing sent.
  env_.clock().Advance(std::chrono::seconds(3600 - 181));
  std::string again;
  ASSERT_FALSE(GetAccessToken(false, again));
  EXPECT_EQ(again, token);
  EXPECT_EQ(host().Count(kTokenPath), 1u);

  // 180 s before expiry: a refresh grant with the stored refresh token.
  env_.clock().Advance(std::chrono::seconds(1));
  ASSERT_FALSE(GetAccessToken(false, again));
  ASSERT_EQ(host().Count(kTokenPath), 2u);
  auto refresh = host().Last(kTokenPath);
  EXPECT_EQ(refresh->form.at("grant_type"), "refresh_token");
  EXPECT_EQ(refresh->form.at("refresh_token"), "sim-refresh-1");
  // A refresh grant carries the client secret twice, as client_secret and as secret, while the
  // password grant above has it only under the first name.
  EXPECT_EQ(refresh->form.at("secret"), sim::kTestClientSecret);
  EXPECT_EQ(refresh->form_order, "client_id,client_secret,grant_type,refresh_token,secret");
  EXPECT_NE(again, token);
  // The new token must also have replaced the stored one, or the next call would refresh again
  // with a used refresh token.
  EXPECT_EQ(again, OwnStored().AccessToken);

  // The token's own calls carry it.
  ASSERT_FALSE(app::backend::GetCorvaneHTTPResponseTimeoutWithToken(
      nullptr, nullptr, "/v1/api/check_car", std::chrono::seconds(5), app::util::JsonOut()));
  EXPECT_EQ(host().Last("/v1/api/check_car")->bearer, again);
}

// The list mixes wrong formats with well-formed texts whose fields are out of range: month 13 or
// 00, 29 February in 2027, which is no leap year, 31 April, hour 24, minute or second 60. The last
// entry is a real calendar date and is still expected to count as past, so a check of the fields
// alone does not pass this test.
TEST_F(AccessTokenTest, StoredExpiryThatCannotBeReadCountsAsPast) {
  // The test clock stands at December 2026: every text below would lie ahead if it were
  // compared as text only.
  for (const char* expiry :
       {"", "soon", "2026-13-01 00:00", "9999-99-99T99:99:99", "9999-99-99 99:99:99",
        "2027-13-01 00:00:00", "2027-00-10 00:00:00", "2027-02-29 12:00:00", "2027-04-31 12:00:00",
        "2027-01-00 12:00:00", "2027-01-01 24:00:00", "2027-01-01 12:60:00", "2027-01-01 12:00:60",
        "9999-12-31 23:59:59"}) {
    SCOPED_TRACE(expiry);
    // Stored anew on each pass, because the grant of the pass before has replaced the token with a
    // good one that would simply be reused.
    StoreOwn({expiry, "old-access", "old-refresh", "", ""});
    std::string token;
    ASSERT_FALSE(GetAccessToken(false, token));  // refresh refused (unknown), password grant
    auto grants = host().Requests(kTokenPath);
    // The next line subtracts 2 from an unsigned size, so this must stop the test when fewer than
    // two requests arrived. The last request is the password grant and the one before it the
    // refresh.
    ASSERT_GE(grants.size(), 2u);
    EXPECT_EQ(grants[grants.size() - 2].form.at("grant_type"), "refresh_token");
    EXPECT_NE(token, "old-access");
    // Otherwise requests of earlier passes would satisfy the size check for a later expiry text.
    host().ClearRequests();
  }
}

// The counterpart of the test above: 2028 is a leap year, so 29 February exists and the text is
// taken as a date. Reuse shows both in the returned token and in the empty request count.
TEST_F(AccessTokenTest, StoredExpiryOnARealDateAheadIsReused) {
  for (const char* expiry : {"2028-02-29 12:00:00", "2030-12-31 23:59:59"}) {
    SCOPED_TRACE(expiry);
    StoreOwn({expiry, "kept-access", "kept-refresh", "", ""});
    std::string token;
    ASSERT_FALSE(GetAccessToken(false, token));
    EXPECT_EQ(token, "kept-access");
    EXPECT_EQ(host().Count(kTokenPath), 0u);
  }
}

TEST_F(AccessTokenTest, RefusedRefreshFallsBackToAPasswordGrantInTheSameForm) {
  // Ten seconds are less than the 180 second margin, so the call begins with a refresh grant.
  StoreOwn({app::backend::LocalDateTimeIn(std::chrono::seconds(10)), "old", "ref-x", "", ""});
  // The pushed 401 answers just the first request. The password grant that follows gets the host's
  // ordinary reply and succeeds.
  host().Push(kTokenPath, HostReply::Status(401));
  std::string token;
  ASSERT_FALSE(GetAccessToken(false, token));
  auto grants = host().Requests(kTokenPath);
  ASSERT_EQ(grants.size(), 2u);
  const auto& second = grants[1];
  EXPECT_EQ(second.form.at("grant_type"), "password");
  EXPECT_EQ(second.form.at("refresh_token"), "ref-x");  // the refresh members stay
  EXPECT_EQ(second.form.at("secret"), sim::kTestClientSecret);
  EXPECT_EQ(second.form.at("username"), sim::kTestAuthUser);
  EXPECT_EQ(second.form_order,
            "client_id,client_secret,grant_type,password,refresh_token,secret,username");
  // What is stored must be the result of the second grant, not the old token whose refresh was
  // refused.
  EXPECT_EQ(OwnStored().AccessToken, token);
  EXPECT_TRUE(env_.LogContains("Access Token авч чадсангүй HTTP_401"));
}

TEST_F(AccessTokenTest, RefusedPasswordGrantTwiceRevokesTheRegistration) {
  // The change has to reach the file too, because the copy set aside is compared with this state
  // at the end. A language set before the revocation also shows that this setting outlives the
  // erasing.
  ASSERT_FALSE(app::data::UpdateConfig([](app::data::SysConfigData& c) { c.AppLang = "en"; }));
  const app::data::SysConfigData registered = app::data::ReadConfig();
  ASSERT_TRUE(registered.IsInitialised());
  // No token is stored, so the first request is already a password grant. It takes the second 400
  // to revoke; a single refusal is followed by another try.
  host().Script(kTokenPath, {HostReply::Status(400), HostReply::Status(400)});
  std::string token;
  cvnlib::Err err = GetAccessToken(false, token);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_400");
  EXPECT_EQ(host().Count(kTokenPath), 2u);
  EXPECT_TRUE(env_.LogContains("reHTTPErr Err: Harakiri"));
  const auto cfg = app::data::ReadConfig();
  // The registration is read again after the call, since the earlier copy in registered does not
  // follow changes.
  EXPECT_FALSE(cfg.IsInitialised());
  EXPECT_EQ(cfg.AppLang, "en");
  EXPECT_TRUE(cfg.AppSettings.TerminalID.empty());
  EXPECT_TRUE(app::data::GlDeviceInfo().GetLinvarNeedAccessToken());

  // The erased file was set aside first, under a name the log gives, and still opens to the
  // registration.
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(env_.dir()))
    if (e.path().filename().string().rfind("cvnConf.json.reset-", 0) == 0)
      aside.push_back(e.path().string());
  // Exactly one copy is expected, and the lines below rely on aside[0] being there.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(env_.LogContains("set aside as " + aside[0]));
  std::string bytes, error;
  ASSERT_TRUE(platform::ReadWholeFile(aside[0], &bytes, &error)) << error;
  app::data::SysConfigData kept;
  from_json(ordered_json::parse(app::crypto::ConfigDecrypt(bytes)), kept);
  // The comparison covers the whole configuration, so a copy made after part of it had been erased
  // would fail here.
  EXPECT_EQ(kept, registered);
}

// A sub-terminal program's refused grant says nothing about the bridge's own registration nor
// about the other programs: only that program's stored token goes.
TEST_F(AccessTokenTest, RefusedSubTerminalGrantClearsOnlyThatProgramsToken) {
  // The bridge's own token is good for an hour. If the call picked it instead of the program's
  // token, no request would be sent and no error returned.
  StoreOwn({app::backend::LocalDateTimeIn(std::chrono::hours(1)), "own", "own-r", "", ""});
  const auto ownBefore = app::data::ReadConfig();
  app::data::InitTrcRespJSON sub;
  sub.TerminalID = "SUB-T-1";
  sub.AuthUser = "sub-user";
  sub.AuthPass = "sub-pass";
  ASSERT_FALSE(app::backend::EncryptTokenData(
      {app::backend::LocalDateTimeIn(std::chrono::seconds(10)), "sub-old", "sub-r", "", ""},
      sub.TokenData));
  app::data::InitTrcRespJSON other;
  other.TerminalID = "SUB-T-2";
  // Both programs hold the very same sealed text, so clearing by token text instead of by program
  // name would empty PRG3 as well.
  other.TokenData = sub.TokenData;
  app::data::SetGlCvOtherSettingData({{"PRG2", sub}, {"PRG3", other}});
  // PrgName decides whose credentials and token are used; here it points to the PRG2 entry.
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.PrgName = "PRG2"; });
  host().Script(kTokenPath, {HostReply::Status(400), HostReply::Status(400)});

  std::string token;
  cvnlib::Err err = GetAccessToken(false, token);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "HTTP_400");
  EXPECT_EQ(host().Count(kTokenPath), 2u);
  EXPECT_FALSE(env_.LogContains("reHTTPErr Err: Harakiri"));
  const auto cfg = app::data::ReadConfig();
  EXPECT_TRUE(cfg.IsInitialised());
  // Two refusals with 400 erase the registration when the token is the bridge's own. For a
  // sub-terminal program the same replies must leave these three values as they were.
  EXPECT_EQ(cfg.CvSettings.Data, ownBefore.CvSettings.Data);
  EXPECT_EQ(cfg.TokenSettings.TokenData, ownBefore.TokenSettings.TokenData);
  EXPECT_EQ(cfg.AppSettings.TerminalID, ownBefore.AppSettings.TerminalID);
  const auto entry = app::data::FindCvOtherSetting("PRG2");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->TokenData.empty());
  EXPECT_EQ(entry->AuthUser, "sub-user");
  ASSERT_TRUE(app::data::FindCvOtherSetting("PRG3"));
  EXPECT_EQ(app::data::FindCvOtherSetting("PRG3")->TokenData, other.TokenData);
  // The list of programs also lives as JSON text in the configuration, and both places must agree
  // after the clearing. In the text the token_data member is gone altogether, not left as an empty
  // string.
  const auto stored = ordered_json::parse(cfg.CvSettings.Other);
  EXPECT_FALSE(stored["PRG2"].contains("token_data"));
  EXPECT_EQ(stored["PRG2"]["terminal_ID"], "SUB-T-1");
  EXPECT_EQ(stored["PRG3"]["token_data"], other.TokenData);
}

TEST_F(AccessTokenTest, FailuresThatRevokeNothing) {
  struct Case {
    const char* name;
    std::vector<HostReply> replies;
    bool clearCredentials;
    const char* code;
    size_t requests;
  };
  // A 503 ends the call after one request, with no password retry. With 400 then 401, the error
  // reports the second reply, and only a second 400 could revoke. The last case repeats the
  // replies that revoke elsewhere and differs only in the cleared credentials.
  const Case cases[] = {
      {"host unavailable", {HostReply::Status(503)}, false, "HTTP_503", 1},
      {"second refusal not 400",
       {HostReply::Status(400), HostReply::Status(401)},
       false,
       "HTTP_401",
       2},
      // Without stored credentials a refusal says nothing about the registration.
      {"no credentials", {HostReply::Status(400), HostReply::Status(400)}, true, "HTTP_400", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a full registration, whatever the case before it did to the stored
    // state.
    env_.Register();
    if (c.clearCredentials) {
      auto reg = app::data::GlCvSettingData();
      reg.AuthUser.clear();
      reg.AuthPass.clear();
      app::data::SetGlCvSettingData(reg);
    }
    host().ClearRequests();
    host().Script(kTokenPath, c.replies);
    std::string token;
    cvnlib::Err err = GetAccessToken(false, token);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.code);
    EXPECT_EQ(host().Count(kTokenPath), c.requests);
    EXPECT_TRUE(app::data::ReadConfig().IsInitialised());
  }
}

TEST_F(AccessTokenTest, RepliesOfTheTokenPath) {
  struct Case {
    const char* name;
    ordered_json expiresIn;
    const char* code;  // "" for success
    int64_t lifetime;
  };
  // 3600.7 is cut to 3600 seconds, not rounded up to 3601. The text "3600" fails although it reads
  // as a number, because the value must be a JSON number; null stands for a reply without the
  // member.
  const Case cases[] = {
      {"fraction dropped", 3600.7, "", 3600},
      {"whole", 120, "", 120},
      {"text", "3600", "009", 0},
      {"missing", nullptr, "009", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOwn({});
    // With no token stored, each case must ask the host. Otherwise the token from the first case,
    // good for 3600 seconds, would be reused and the later replies would stay unread.
    app::data::ChangeConfigNoSave(
        [](app::data::SysConfigData& cfg) { cfg.TokenSettings.TokenData.clear(); });
    ordered_json ret = {
        {"access_token", "A1"}, {"refresh_token", "R1"}, {"scope", "s"}, {"token_type", "Bearer"}};
    if (!c.expiresIn.is_null()) ret["expires_in"] = c.expiresIn;
    host().Push(kTokenPath, HostReply::Json({{"status_code", "ok"}, {"ret", ret}}));
    std::string token;
    cvnlib::Err err = GetAccessToken(false, token);
    if (*c.code == '\0') {
      ASSERT_FALSE(err) << err->Error();
      EXPECT_EQ(token, "A1");
      const TokenDataJSON t = OwnStored();
      EXPECT_EQ(t.ExpiresIn, app::backend::LocalDateTimeIn(std::chrono::seconds(c.lifetime)));
      EXPECT_EQ(t.TokenType, "Bearer");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, c.code);
      EXPECT_TRUE(app::data::ReadConfig().TokenSettings.TokenData.empty());  // nothing stored
    }
  }
}

TEST_F(AccessTokenTest, NgReplyIsTheHostMessageError) {
  host().Push(kTokenPath, HostReply::Ng(ordered_json::object()));
  std::string token;
  cvnlib::Err err = GetAccessToken(false, token);
  ASSERT_TRUE(err);
  // The host's message object is empty, so code, level and module are the defaults that the client
  // fills in.
  EXPECT_EQ(err->Code, "301");
  EXPECT_EQ(err->Level, "8");
  EXPECT_EQ(err->Module, "linvarro??");
}

// A stored text that does not open stops the call with an error. That differs from a token that
// opens but has an unreadable expiry, which leads to a new grant.
TEST_F(AccessTokenTest, StoredTokenThatCannotBeReadIs003WithNothingSent) {
  app::data::ChangeConfigNoSave(
      [](app::data::SysConfigData& c) { c.TokenSettings.TokenData = "bm90IGEgdG9rZW4="; });
  std::string token;
  cvnlib::Err err = GetAccessToken(false, token);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_THAT(err->Message, HasSubstr("2 Json convert Problem"));
  EXPECT_EQ(host().Count(kTokenPath), 0u);
}

TEST_F(AccessTokenTest, StoredTokenOpenedBeforeIsOpenedAgainUnderAnotherKey) {
  StoreOwn({"2030-12-31 23:59:59", "kept-access", "kept-refresh", "", ""});
  std::string token;
  // This first call opens the stored text successfully, so anything remembered from it exists
  // before the key changes.
  ASSERT_FALSE(GetAccessToken(false, token));
  EXPECT_EQ(token, "kept-access");
  // The same stored text under other key indexes no longer opens: what was opened before is
  // not handed out again.
  app::data::ChangeConfigNoSave([](app::data::SysConfigData& c) {
    // The choice guarantees a real change: "1,2,3" becomes "2,4,6", and any other value becomes
    // "1,2,3".
    c.AppSettings.Indexes = c.AppSettings.Indexes == "1,2,3" ? "2,4,6" : "1,2,3";
  });
  // The variable still holds kept-access from the first call, so without this the check for an
  // empty token could not tell a leak from a leftover.
  token.clear();
  cvnlib::Err err = GetAccessToken(false, token);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(host().Count(kTokenPath), 0u);
}

TEST_F(AccessTokenTest, SubTerminalTokenGoesOnlyIntoItsEntry) {
  app::data::InitTrcRespJSON sub;
  sub.TerminalID = "SUB-T-1";
  sub.AuthUser = "sub-user";
  sub.AuthPass = "sub-pass";
  // The simulated host must know these credentials, because the entry has no token yet and the
  // call goes for a password grant.
  host().AddAccount("sub-user", "sub-pass");
  app::data::SetGlCvOtherSettingData({{"PRG2", sub}});
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.PrgName = "PRG2"; });

  std::string token;
  ASSERT_FALSE(GetAccessToken(false, token));
  EXPECT_EQ(host().Last(kTokenPath)->form.at("username"), "sub-user");
  const auto entry = app::data::FindCvOtherSetting("PRG2");
  ASSERT_TRUE(entry);
  EXPECT_EQ(Stored(entry->TokenData).AccessToken, token);
  const auto cfg = app::data::ReadConfig();
  // The granted token belongs to the program's entry; writing it here too would make the bridge
  // use another terminal's token for its own calls.
  EXPECT_TRUE(cfg.TokenSettings.TokenData.empty());
  const auto other = ordered_json::parse(cfg.CvSettings.Other);
  EXPECT_EQ(other["PRG2"]["terminal_ID"], "SUB-T-1");
  EXPECT_EQ(other["PRG2"]["token_data"], entry->TokenData);
  EXPECT_NE(cfg.CvSettings.Other.find("\n \"PRG2\""), std::string::npos);  // one-space indent
  EXPECT_FALSE(app::data::GlDeviceInfo().GetLinvarHasSync());  // the bridge's own has none

  // With the bridge's own token present the flags are set.
  StoreOwn({app::backend::LocalDateTimeIn(std::chrono::hours(1)), "own", "own-r", "", ""});
  // sub was never changed and has an empty TokenData, so this takes the granted token out of the
  // entry again and the next call needs a new grant.
  app::data::SetGlCvOtherSettingData({{"PRG2", sub}});
  ASSERT_FALSE(GetAccessToken(false, token));
  EXPECT_TRUE(app::data::GlDeviceInfo().GetLinvarHasSync());
  EXPECT_EQ(OwnStored().AccessToken, "own");
}

// A program name with no entry is an error. The call does not fall back to the bridge's own
// credentials, and it does not touch the registration.
TEST_F(AccessTokenTest, UnknownSubTerminalIs003WithNothingSent) {
  app::data::GlCurrentProc().Update([](app::data::CurrentProc& p) { p.PrgName = "GHOST"; });
  std::string token;
  cvnlib::Err err = GetAccessToken(false, token);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "003");
  EXPECT_TRUE(host().Requests().empty());
  EXPECT_TRUE(app::data::ReadConfig().IsInitialised());
}

TEST_F(AccessTokenTest, ConcurrentCallersShareOneGrant) {
  // Each thread writes to its own string, and the vector keeps its size, so the references the
  // workers hold stay valid until the joins.
  std::vector<std::string> tokens(6);
  std::vector<std::thread> workers;
  for (auto& t : tokens)
    workers.emplace_back([&t] {
      // A failed call leaves a marker in the thread's own slot, and the main thread judges the
      // results after joining.
      if (GetAccessToken(false, t)) t = "error";
    });
  for (auto& w : workers) w.join();
  // None of the workers finds a stored token at the start, yet one grant must serve all six: the
  // others wait for it and take its result.
  EXPECT_EQ(host().Count(kTokenPath), 1u);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens.front());
}

TEST_F(AccessTokenTest, SecretsNeverReachTheLog) {
  // Five seconds left and the 401 below make the call run both grants, so the refresh token, the
  // password, the client secret and a new token all pass through the code that logs.
  StoreOwn({app::backend::LocalDateTimeIn(std::chrono::seconds(5)), "old", "ref-secret", "", ""});
  host().Push(kTokenPath, HostReply::Status(401));
  std::string token;
  ASSERT_FALSE(GetAccessToken(false, token));
  for (const std::string& line : env_.Log()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(sim::kTestClientSecret)));
    EXPECT_THAT(line, ::testing::Not(HasSubstr(sim::kTestAuthPass)));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("ref-secret")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr(token)));
  }
  // The checks above would pass on an empty log as well; this shows that the call did write to it.
  EXPECT_TRUE(env_.LogContains("GetAccessToken Called. Call Stack "));
}

}  // namespace
