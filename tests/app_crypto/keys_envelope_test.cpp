/*
 * Tests how key material is loaded and how it then seals settings, configuration and host
 * envelopes. Material in its file form is built into a key set whose 256 components are picked by
 * index and mixed by XOR into working keys. PrepareKeys puts such a set into process-wide state
 * that the ciphers read, so tests that change it must put the old set back. Several tests also
 * capture the log to prove that keys and decrypted secrets stay out of it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/crypto/envelope.hpp"
#include "app/crypto/keys.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

// The record sits outside the unnamed namespace together with its from_json, which the JSON
// library finds through the type's own namespace.
struct EnvelopeRec {
  std::string a;
};
void from_json(const nlohmann::ordered_json& j, EnvelopeRec& r) {
  // Both a missing "a" and one that is no string throw here. The envelope test relies on the
  // second case to provoke a decoding error.
  r.a = j.at("a").get<std::string>();
}

namespace {

using app::crypto::Bytes;
using support::Hex;
using support::HexOf;

// These 36 hex digits are 18 bytes, two more than a cipher key needs. Only the first 16 take part,
// as the seal helper further down spells out.
constexpr const char* kHostKey = "00112233445566778899AABBCCDDEEFF0011";

std::string TempDir() { return support::TempDir("keystest"); }

// Pins the secure random bytes for the length of a test.
class ScriptedRandom {
 public:
  ScriptedRandom() : source_(std::make_shared<platform::ScriptedRandomSource>()) {
    // The source being replaced is kept, so the destructor can restore it even when a failed
    // assertion leaves the test early.
    previous_ = platform::SetRandomSource(source_);
  }
  ~ScriptedRandom() { platform::SetRandomSource(previous_); }
  platform::ScriptedRandomSource& operator*() { return *source_; }

 private:
  // Held by shared pointer because the random layer is handed the same object, while the test goes
  // on feeding it bytes.
  std::shared_ptr<platform::ScriptedRandomSource> source_;
  std::shared_ptr<platform::RandomSource> previous_;
};

TEST(KeyMaterial, TestSetBuildsTheWholeTable) {
  const auto m = app::crypto::TestKeyMaterial();
  EXPECT_TRUE(m.IsTestSet);
  EXPECT_EQ(m.TableKey.size(), 8u);
  // 256 components of 16 bytes each make 4096 bytes.
  EXPECT_EQ(m.StoredTable.size(), 4096u);
  EXPECT_EQ(m.TransportPieces.size(), 48u);
  app::crypto::KeySet keys;
  ASSERT_FALSE(app::crypto::BuildKeySet(m, keys));
  EXPECT_EQ(keys.Components.size(), 256u);
  EXPECT_EQ(keys.TransportKey.size(), 16u);
  // Guards against a table whose sizes are right but whose entries are all alike.
  EXPECT_NE(keys.Components[0], keys.Components[1]);
}

TEST(KeyMaterial, MakeAndBuildRoundTripThroughTheFileForm) {
  std::vector<Bytes> comps(256);
  // Component i consists of 16 bytes of value i, so an entry that is swapped, shifted or cut
  // during the round trip shows up in the comparison.
  for (size_t i = 0; i < comps.size(); ++i) comps[i] = Bytes(16, static_cast<uint8_t>(i));
  const Bytes tableKey = Hex("0123456789ABCDEF"),
              transport = Hex("FEDCBA98765432100123456789ABCDEF");
  app::crypto::KeyMaterial m;
  ASSERT_FALSE(app::crypto::MakeKeyMaterial(tableKey, comps, transport, m));
  app::crypto::KeyMaterial back;
  // Going through text checks the writer and the reader together; BuildKeySet then has to recover
  // the plain components and transport key from what was read.
  ASSERT_FALSE(app::crypto::KeyMaterialFromText(app::crypto::KeyMaterialToText(m), back));
  app::crypto::KeySet keys;
  ASSERT_FALSE(app::crypto::BuildKeySet(back, keys));
  EXPECT_EQ(keys.Components, comps);
  EXPECT_EQ(keys.TransportKey, transport);
}

TEST(KeyMaterial, MalformedFilesAreRefused) {
  // In turn: no JSON, JSON that is no object, an unknown format, a table key of 2 bytes instead of
  // 8, and a table key with letters that are not hex.
  const char* texts[] = {
      "", "[]", "{\"format\":\"other\"}",
      ("{\"format\":\"linvarro-key-material-1\",\"table_key\":\"0011\",\"key_table\":\"\","
       "\"transport_pieces\":\"\"}"),
      "{\"format\":\"linvarro-key-material-1\",\"table_key\":\"zz23456789ABCDEF\"}"};
  support::LogCapture log;
  for (const char* t : texts) {
    app::crypto::KeyMaterial m;
    auto err = app::crypto::KeyMaterialFromText(t, m);
    ASSERT_TRUE(err) << t;
    EXPECT_EQ(err->Code, "301");
  }
  app::crypto::KeyMaterial m;
  // A file that can't be read is an error as well; there is no silent change to the test set at
  // this level.
  EXPECT_TRUE(app::crypto::LoadKeyMaterialFile("/nonexistent/keys.json", m));
}

// Device secrets: a file's own values win and are not TEST values; a name the file leaves out
// takes the TEST value, marked as such; a secret that is no text refuses the file.
TEST(KeyMaterial, SecretsComeFromTheFileElseFromTheTestSet) {
  app::crypto::KeyMaterial m = app::crypto::TestKeyMaterial();
  m.IsTestSet = false;
  m.Secrets[app::crypto::kSecretZtFactoryPassword] = "1111222233334444";
  app::crypto::KeyMaterial back;
  ASSERT_FALSE(app::crypto::KeyMaterialFromText(app::crypto::KeyMaterialToText(m), back));
  app::crypto::KeySet keys;
  ASSERT_FALSE(app::crypto::BuildKeySet(back, keys));
  // A secret comes with its origin, so a caller can tell a device's own value from a fallback.
  auto own = keys.SecretOf(app::crypto::kSecretZtFactoryPassword);
  EXPECT_EQ(own.value, "1111222233334444");
  EXPECT_FALSE(own.is_test);
  auto fallback = keys.SecretOf(app::crypto::ZtPasswordSecretName(4));
  EXPECT_EQ(fallback.value, "3958162704395816");
  EXPECT_TRUE(fallback.is_test);
  // An unknown name is no error; it gives an empty value, which callers have to expect.
  EXPECT_EQ(keys.SecretOf("no_such_secret").value, "");

  std::string text = app::crypto::KeyMaterialToText(m);
  const std::string good = "\"1111222233334444\"";
  // The quotes are replaced along with the digits, so the text stays valid JSON and only the type
  // of the secret is wrong.
  text.replace(text.find(good), good.size(), "[1]");
  support::LogCapture log;
  auto err = app::crypto::KeyMaterialFromText(text, back);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "301");
}

// PrepareKeys: the file named by the environment, or the test set with a warning; a bad file
// leaves the table empty. No key byte ever reaches the log.
TEST(PrepareKeys, SourcesAndWarnings) {
  // The key set is shared by the whole process, so the current one is saved here and put back at
  // the end for the tests that follow.
  const auto saved = app::crypto::GlKeys();
  const std::string dir = TempDir();
  const std::string file = dir + "/keys.json";
  std::vector<Bytes> comps(256, Bytes(16, 0x5A));
  // One component differs from the rest, so the check of index 1 below shows that the entries kept
  // their places.
  comps[1] = Bytes(16, 0x11);
  app::crypto::KeyMaterial m;
  ASSERT_FALSE(app::crypto::MakeKeyMaterial(Hex("1122334455667788"), comps,
                                            Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0"), m));
  std::string error;
  // Mode 0600 lets only the owner read or write the file with the keys.
  ASSERT_TRUE(platform::WriteFileAtomic(file, app::crypto::KeyMaterialToText(m), 0600, &error));

  {
    // Each step has its own capture, so a text that must be absent is searched for only in that
    // step's output.
    support::LogCapture log;
    unsetenv(app::crypto::kKeyMaterialEnv);
    app::crypto::PrepareKeys();
    EXPECT_TRUE(app::crypto::GlKeys()->IsTestSet);
    EXPECT_EQ(app::crypto::GlKeys()->Components.size(), 256u);
    EXPECT_NE(log.Text().find("WARN"), std::string::npos);
    EXPECT_NE(log.Text().find("TEST set"), std::string::npos);
    const auto test = app::crypto::TestKeyMaterial();
    EXPECT_EQ(log.Text().find(HexOf(test.TableKey)), std::string::npos);
  }
  {
    support::LogCapture log;
    // The last argument overwrites a value that is already set. The variable stays set for the
    // next step, which breaks the same file.
    setenv(app::crypto::kKeyMaterialEnv, file.c_str(), 1);
    app::crypto::PrepareKeys();
    const auto keys = app::crypto::GlKeys();
    EXPECT_FALSE(keys->IsTestSet);
    ASSERT_EQ(keys->Components.size(), 256u);
    EXPECT_EQ(keys->Components[1], Bytes(16, 0x11));
    EXPECT_EQ(HexOf(keys->TransportKey), "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");
    EXPECT_EQ(log.Text().find("TEST set"), std::string::npos);
    EXPECT_EQ(log.Text().find("1122334455667788"), std::string::npos);
    EXPECT_EQ(log.Text().find("A1A2A3A4"), std::string::npos);
  }
  {
    support::LogCapture log;
    // The temporary stream truncates the file and closes it at the end of this statement, so the
    // broken text is on disk before PrepareKeys reads it.
    std::ofstream(file) << "{broken";
    app::crypto::PrepareKeys();
    // The good keys of the step before are not kept: after a failed load no table is ready, and
    // the test set doesn't step in either.
    EXPECT_FALSE(app::crypto::GlKeys()->TableReady());
    EXPECT_NE(log.Text().find("FATAL Prepare Key error"), std::string::npos);
  }
  unsetenv(app::crypto::kKeyMaterialEnv);
  std::filesystem::remove_all(dir);
  app::crypto::SetGlKeys(saved);
}

TEST(SettingsCipher, PublicKeyIndexes) {
  support::TestKeys tk;
  const auto& c = tk.Keys().Components;
  const auto x = [](const Bytes& a, const Bytes& b) { return app::crypto::XorBytes(a, b); };
  EXPECT_EQ(app::crypto::GetPublicKey(""), c[0]);  // 0 ^ 0 ^ 0
  // The setting names three components, and the key is the XOR of all three.
  EXPECT_EQ(app::crypto::GetPublicKey("3,7,9"), x(x(c[3], c[7]), c[9]));
  // Indexes not read count as 0. The indexes become 3, 0, 0, and since component 0 cancels itself
  // the key equals component 3.
  EXPECT_EQ(app::crypto::GetPublicKey("3,x,9"), x(x(c[3], c[0]), c[0]));  // reading stops
  EXPECT_EQ(app::crypto::GetPublicKey("255,0,1"), x(x(c[255], c[0]), c[1]));
  // Valid indexes run from 0 to 255. One outside that range gives an empty key, not a wrapped
  // index.
  EXPECT_TRUE(app::crypto::GetPublicKey("256,0,1").empty());
  EXPECT_TRUE(app::crypto::GetPublicKey("-1,0,1").empty());

  std::string enc;
  ASSERT_FALSE(app::crypto::Encrypt("{\"x\":\"y\"}", app::crypto::GetPublicKey("3,7,9"), enc));
  EXPECT_EQ(app::crypto::Decrypt(enc, app::crypto::GetPublicKey("3,7,9")), "{\"x\":\"y\"}");
  // Changing one index of three already changes the key, so the text must not come back.
  EXPECT_NE(app::crypto::Decrypt(enc, app::crypto::GetPublicKey("3,7,8")), "{\"x\":\"y\"}");
  // An empty key is what a bad index leads to. Encrypt reports it as an error, while Decrypt
  // answers with empty text.
  EXPECT_TRUE(app::crypto::Encrypt("x", Bytes{}, enc));
  EXPECT_EQ(app::crypto::Decrypt(enc, Bytes{}), "");
}

TEST(ConfigCipher, RoundTripAndBadInput) {
  support::TestKeys tk;
  support::LogCapture log;
  std::string enc;
  ASSERT_FALSE(app::crypto::ConfigEncrypt("{\n \"a\": 1\n}", enc));
  // The line break and spaces come back unchanged, so the text is sealed as given and not parsed
  // and written anew.
  EXPECT_EQ(app::crypto::ConfigDecrypt(enc), "{\n \"a\": 1\n}");
  // Empty input and input that is not Base64 both give empty text, so the result alone doesn't
  // tell them apart.
  EXPECT_EQ(app::crypto::ConfigDecrypt(""), "");
  EXPECT_EQ(app::crypto::ConfigDecrypt("!!not base64"), "");
  (void)app::crypto::ConfigDecrypt("QUJD");  // 3 bytes: not whole blocks
  EXPECT_NE(log.Text().find("B64 Decoded"), std::string::npos);
  EXPECT_NE(log.Text().find("Decrypt rawJSON"), std::string::npos);

  // Without a table nothing is sealed under the empty-component key.
  app::crypto::KeySet empty;
  auto err = app::crypto::ConfigEncrypt(empty, "{}", enc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "301");
  // The variable still held the text sealed at the start, so this proves that a refusal clears the
  // output.
  EXPECT_TRUE(enc.empty());
  EXPECT_EQ(app::crypto::ConfigDecrypt(empty, "QUJD"), "");
}

TEST(Envelope, SealsWithTheRandomIndexesAndOpens) {
  support::TestKeys tk;
  ScriptedRandom random;
  (*random).PushSecure({0x0A, 0x00, 0xFF});
  // The keys are out of alphabetical order on purpose: the dump below must show "b" before "a", as
  // they were sealed.
  nlohmann::ordered_json value = {{"b", 1}, {"a", "x"}};
  std::string env;
  ASSERT_FALSE(app::crypto::EncryptIsoJSONv3(value, kHostKey, env));
  ASSERT_GE(env.size(), 6u);
  // The three random bytes are the component indexes 10, 0 and 255. They open the envelope as six
  // hex digits, which tells the receiver which components to mix.
  EXPECT_EQ(env.substr(0, 6), "0A00FF");
  nlohmann::ordered_json out;
  ASSERT_FALSE(app::crypto::DecryptIsoJSONv3(env, kHostKey, out));
  EXPECT_EQ(out.dump(), "{\"b\":1,\"a\":\"x\"}");
  // The index digits in lower case and the host key in lower case open it as well.
  std::string lower = env;
  // Positions 1, 4 and 5 are the only letters in the prefix 0A00FF. The Base64 part must stay
  // untouched, because case matters there.
  lower[1] = 'a';
  lower[4] = 'f';
  lower[5] = 'f';
  std::string hostLower = kHostKey;
  for (char& ch : hostLower) ch = static_cast<char>(std::tolower(ch));
  ASSERT_FALSE(app::crypto::DecryptIsoJSONv3(lower, hostLower, out));
  EXPECT_EQ(out["a"], "x");

  // A record with a from_json opens through the template; one that does not decode is "Fail".
  EnvelopeRec rec;
  ASSERT_FALSE(app::crypto::DecryptIsoJSONv3Into(env, kHostKey, rec));
  EXPECT_EQ(rec.a, "x");
  std::string env2;
  // Opening succeeds up to the JSON value, but "a" is a number and the record wants a string.
  ASSERT_FALSE(app::crypto::EncryptIsoJSONv3(nlohmann::ordered_json{{"a", 5}}, kHostKey, env2));
  auto err = app::crypto::DecryptIsoJSONv3Into(env2, kHostKey, rec);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message.find("Fail"), std::string::npos);
}

TEST(Envelope, Failures) {
  support::TestKeys tk;
  support::LogCapture log;
  std::string env;
  ASSERT_FALSE(app::crypto::EncryptIsoJSONv3(nlohmann::ordered_json{{"k", "v"}}, kHostKey, env));
  auto code = [](const cvnlib::Err& e) { return e ? e->Code + " " + e->Message : "none"; };
  nlohmann::ordered_json out;
  // The third member is the part of the message that names the stage that failed: the index
  // prefix, the host key's hex form, its length, or the content. The cut to 10 characters leaves
  // one Base64 group, just 3 bytes and no whole block. The last key differs from the right one
  // only in its first byte.
  struct Case {
    std::string envelope, host, arg;
  } cases[] = {
      {"", kHostKey, "Crypto Protocol"},
      {"0A00F", kHostKey, "Crypto Protocol"},
      {"0G00FF" + env.substr(6), kHostKey, "Crypto Protocol"},
      {env, "XYZ", "HSM Data"},
      {env, "00112233445566778899AABBCCDDEE", "Key"},  // 15 bytes
      {env.substr(0, 6) + "****" + env.substr(10), kHostKey, "Json"},
      {env.substr(0, 10), kHostKey, "Json"},
      {env, "FF112233445566778899AABBCCDDEEFF", "Json"},  // another key: garbage
  };
  for (const auto& c : cases) {
    auto err = app::crypto::DecryptIsoJSONv3(c.envelope, c.host, out);
    ASSERT_TRUE(err) << c.envelope;
    EXPECT_EQ(err->Code, "301") << code(err);
    EXPECT_NE(err->Message.find(c.arg), std::string::npos) << code(err) << " want " << c.arg;
  }
  // When sealing, a key that is too short and one that is no hex both report "Key"; opening tells
  // the two apart.
  for (const char* host : {"00112233445566778899AABBCCDDEE", "nothex"}) {
    auto err = app::crypto::EncryptIsoJSONv3(nlohmann::ordered_json::object(), host, env);
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message.find("Key"), std::string::npos);
  }
  // Without a key table nothing is sealed or opened.
  app::crypto::KeySet empty;
  auto err = app::crypto::EncryptIsoJSONv3(empty, nlohmann::ordered_json::object(), kHostKey, env);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message.find("Crypto Key"), std::string::npos);
  EXPECT_TRUE(app::crypto::DecryptIsoJSONv3(empty, "0A00FFAAAA", kHostKey, out));
  // The host key never shows in the log.
  EXPECT_EQ(log.Text().find("AABBCCDDEE"), std::string::npos);
}

TEST(Envelope, ContentThatDoesNotDecodeNeverReachesTheLog) {
  support::TestKeys tk;
  // Seals any plain text as the host would: the index digits, then the cipher under the host
  // key mixed with the three indexed components.
  auto seal = [](const std::string& plain) {
    const auto keys = app::crypto::GlKeys();
    Bytes host;
    // This is an EXPECT because the ASSERT forms return without a value, which a lambda returning
    // a string can't do.
    EXPECT_TRUE(app::crypto::HexDecode(kHostKey, host));
    // Cuts the 18 bytes to the 16 that form the key; XOR with the 16-byte components needs equal
    // lengths.
    host.resize(16);
    const Bytes k = app::crypto::XorBytes(
        host,
        app::crypto::XorBytes(app::crypto::XorBytes(*keys->Component(0x0A), *keys->Component(0x00)),
                              *keys->Component(0xFF)));
    // The prefix has to name the same three indexes that were mixed into the key, or opening would
    // derive another key and fail for the wrong reason.
    return "0A00FF" +
           app::crypto::Base64Encode(app::crypto::DLLEncryptV3(app::crypto::ToBytes(plain), k));
  };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  // One recognisable value is placed in each plain text, so a single search shows whether a parse
  // error quoted it.
  const std::string secret = "NETKEY-00112233445566778899";
  struct Case {
    const char* name;
    std::string plain;
  } cases[] = {
      {"cut in a secret", R"({"access_token":"tok","network_encryption_key":")" + secret},
      {"control byte in a secret", R"({"network_encryption_key":")" + secret + "\x01\"}"},
      {"nested too deep", R"({"network_encryption_key":")" + secret + R"(","x":)" + deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture log;
    nlohmann::ordered_json out;
    // The key is right in each case, so decryption works and the failure comes from parsing the
    // plain text.
    auto err = app::crypto::DecryptIsoJSONv3(seal(c.plain), kHostKey, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "301");
    EXPECT_NE(err->Message.find("Json"), std::string::npos) << err->Message;
    // The log may say that parsing failed and where, but the text being parsed must not follow.
    EXPECT_NE(log.Text().find("Not Json Error json: parse error at"), std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << log.Text();
  }
}

}  // namespace
