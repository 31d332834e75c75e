// linvarro-keygen: generates a new key-material set (key-table key, enciphered table of 256
// components, three transport-key pieces) and the device secrets from the secure random
// source.
//
//   linvarro-keygen -o FILE         writes the set as a key-material file (mode 0600); an
//                                   existing FILE is left as it is and refused
//   linvarro-keygen --force -o FILE replaces an existing FILE
//   linvarro-keygen --test -o FILE  marks the set as a test set
//   linvarro-keygen --cpp-header    prints the set as the compiled-in test set's header
//
// The bridge reads the file named by LINVARRO_KEY_MATERIAL. Configuration files and host
// envelopes interoperate only between builds and hosts that share one set, which is why a
// set is never replaced unasked.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/crypto/ciphers.hpp"
#include "app/crypto/keys.hpp"
#include "app/kiosk/device_setup.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"

namespace {

int Usage() {
  std::cerr << "usage: linvarro-keygen [--test] [--force] -o FILE | --cpp-header\n";
  return 2;
}

bool Random(cvnlib::Bytes& b, size_t n) {
  b.assign(n, 0);
  std::string error;
  if (platform::GetRandomSource().SecureBytes(b.data(), n, &error) != n) {
    std::cerr << "linvarro-keygen: no random bytes: " << error << "\n";
    return false;
  }
  return true;
}

// `n` random decimal digits, each digit equally likely.
bool RandomDigits(std::string& out, size_t n) {
  out.clear();
  while (out.size() < n) {
    cvnlib::Bytes b;
    if (!Random(b, n)) return false;
    for (uint8_t x : b)
      if (x < 250 && out.size() < n) out += static_cast<char>('0' + x % 10);
    OPENSSL_cleanse(b.data(), b.size());
  }
  return true;
}

bool RandomHex(std::string& out, size_t bytes) {
  cvnlib::Bytes b;
  if (!Random(b, bytes)) return false;
  out = app::crypto::HexEncodeUpper(b);
  OPENSSL_cleanse(b.data(), b.size());
  return true;
}

// The device secrets of a new set, each in the form its reader checks. The ZT598's factory
// password is no secret of ours: the pad's maker sets it, and set-up types it as the old
// password of each administrator password it changes, so the file gets the maker's default
// (edit it for pads shipped with another).
bool MakeSecrets(std::map<std::string, std::string>& secrets) {
  namespace c = app::crypto;
  auto hex = [&](const std::string& name, size_t bytes) { return RandomHex(secrets[name], bytes); };
  auto digits = [&](const std::string& name, size_t n) { return RandomDigits(secrets[name], n); };
  if (!hex(c::kSecretZtFixedMacKey, 24) || !hex(c::kSecretZtFixedAuthKey, 24) ||
      !hex(c::kSecretEppMutualCheckKey, 16) || !hex(app::hw::kSecretPedInitialWorkingKey, 16) ||
      !hex(c::kSecretMaintenancePin, 32) || !digits(c::kSecretDummyPedTestPin, 4))
    return false;
  for (int i = 1; i <= 5; ++i)
    if (!digits(c::ZtPasswordSecretName(i), 16)) return false;
  secrets[c::kSecretZtFactoryPassword] = c::TestSecretValue(c::kSecretZtFactoryPassword);
  return true;
}

// Writes a new file only: O_EXCL refuses any existing path, a link included.
bool WriteNewFile(const std::string& path, const std::string& text, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno == EEXIST
                 ? path +
                       " exists; configurations sealed under its set open only with it (give "
                       "--force to replace it)"
                 : "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    *error = "cannot write " + path + ": " + std::strerror(saved);
  }
  return ok;
}

std::string HexLines(const cvnlib::Bytes& b) {
  // 64 hex digits per line, as adjacent string literals.
  const std::string hex = app::crypto::HexEncodeUpper(b);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 64) out += "    \"" + hex.substr(i, 64) + "\"\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  bool test = false, header = false, force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--test") {
      test = true;
    } else if (a == "--cpp-header") {
      header = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else {
      return Usage();
    }
  }
  if (out.empty() == !header) return Usage();

  cvnlib::Bytes tableKey, transportKey;
  std::vector<cvnlib::Bytes> components(app::crypto::kComponentCount);
  if (!Random(tableKey, app::crypto::kTableKeySize) ||
      !Random(transportKey, app::crypto::kComponentSize))
    return 1;
  for (auto& c : components)
    if (!Random(c, app::crypto::kComponentSize)) return 1;
  app::crypto::KeyMaterial m;
  if (auto err = app::crypto::MakeKeyMaterial(tableKey, components, transportKey, m)) {
    std::cerr << "linvarro-keygen: " << err->Error() << "\n";
    return 1;
  }
  m.IsTestSet = test || header;

  if (header) {
    std::cout << "// The compiled-in key-material set. TEST MATERIAL ONLY, generated by\n"
                 "// tools/keygen (linvarro-keygen --cpp-header): it is published with the\n"
                 "// source, so anything sealed under it is readable by anyone. Production\n"
                 "// builds are given their own set through LINVARRO_KEY_MATERIAL.\n"
                 "#pragma once\n\nnamespace app::crypto {\n\n"
              << "inline constexpr const char* kTestTableKeyHex =\n"
              << HexLines(m.TableKey) << "    ;\n"
              << "inline constexpr const char* kTestStoredTableHex =\n"
              << HexLines(m.StoredTable) << "    ;\n"
              << "inline constexpr const char* kTestTransportPiecesHex =\n"
              << HexLines(m.TransportPieces) << "    ;\n\n}  // namespace app::crypto\n";
    return 0;
  }
  if (!MakeSecrets(m.Secrets)) return 1;
  std::string error;
  std::string text = app::crypto::KeyMaterialToText(m);
  const bool written =
      force ? platform::WriteFileAtomic(out, text, 0600, &error) : WriteNewFile(out, text, &error);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) {
    std::cerr << "linvarro-keygen: " << error << "\n";
    return 1;
  }
  std::cerr << "linvarro-keygen: wrote " << (m.IsTestSet ? "a TEST " : "a ")
            << "key-material set with fresh device secrets to " << out << " ("
            << app::crypto::kSecretZtFactoryPassword
            << " is the ZT598's factory default: change it for pads shipped with another)\n";
  return 0;
}
