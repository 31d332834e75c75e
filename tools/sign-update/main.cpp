// linvarro-sign-update: what a publisher needs to offer a build of the bridge as an update.
//
//   linvarro-sign-update keygen -o KEY.pem [-p PUBLIC.txt]
//       a new Ed25519 key pair: the private key (PEM, mode 0600) and the public key, 64 hex
//       digits, printed and optionally written to PUBLIC.txt; the bridges get the public key
//       as LINVARRO_UPDATE_PUBLIC_KEY (or the file as LINVARRO_UPDATE_PUBLIC_KEY_FILE)
//   linvarro-sign-update sign -k KEY.pem -e EXECUTABLE -v VERSION -b BASE_URL [-d OUT_DIR]
//       writes OUT_DIR/linvarro.json (the manifest, path_linux = BASE_URL/linvarro) and
//       OUT_DIR/linvarro.sig (the signature of VERSION and the executable's SHA-256); upload
//       both with the executable, named linvarro, to the run mode's folder BASE_URL
#include <iostream>
#include <string>
#include <vector>

#include "app/crypto/update_signature.hpp"
#include "app/operation/self_update.hpp"
#include "platform/folders.hpp"

namespace {

int Usage() {
  std::cerr << "usage: linvarro-sign-update keygen -o KEY.pem [-p PUBLIC.txt]\n"
               "       linvarro-sign-update sign -k KEY.pem -e EXECUTABLE -v VERSION -b BASE_URL"
               " [-d OUT_DIR]\n";
  return 2;
}

int Fail(const std::string& why) {
  std::cerr << "linvarro-sign-update: " << why << "\n";
  return 1;
}

int Keygen(const std::string& out, const std::string& pub) {
  if (out.empty()) return Usage();
  std::string pem, hex, error;
  if (!app::crypto::NewUpdateKeyPair(&pem, &hex, &error)) return Fail(error);
  if (!platform::WriteFileAtomic(out, pem, 0600, &error)) return Fail(error);
  if (!pub.empty() && !platform::WriteFileAtomic(pub, hex + "\n", 0644, &error)) {
    return Fail(error);
  }
  std::cout << hex << "\n";
  return 0;
}

int Sign(const std::string& keyFile, const std::string& exe, const std::string& version,
         std::string base, std::string dir) {
  if (keyFile.empty() || exe.empty() || version.empty() || base.empty()) return Usage();
  if (!base.starts_with("https://")) return Fail("the base address must be https");
  while (base.ends_with("/")) base.pop_back();
  if (dir.empty()) dir = ".";
  std::string pem, error;
  if (!platform::ReadWholeFile(keyFile, &pem, &error)) return Fail(error);
  const std::string digest = app::crypto::FileSha256Hex(exe, &error);
  if (digest.empty()) return Fail(error);
  std::string signature;
  if (!app::crypto::SignUpdate(pem, version, digest, &signature, &error)) return Fail(error);

  app::operation::LinvarAppVersion m;
  m.OsType = "linux";
  m.Version = version;
  m.Path = base + "/linvarro.exe";
  m.PathLinux = base + "/linvarro";
  m.PathLinuxArm = base + "/linvarro_arm";
  m.PathMacArm = base + "/linvarro_mac_arm64";
  const std::string manifest = app::operation::ToJSON(m).dump(4) + "\n";
  if (!platform::WriteFileAtomic(platform::JoinPath(dir, "linvarro.json"), manifest, 0644,
                                 &error) ||
      !platform::WriteFileAtomic(platform::JoinPath(dir, "linvarro.sig"), signature + "\n", 0644,
                                 &error)) {
    return Fail(error);
  }
  std::cout << manifest << "sha256 " << digest << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string word = argv[1];
  std::string out, pub, key, exe, version, base, dir;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "-o") {
      out = v;
    } else if (a == "-p") {
      pub = v;
    } else if (a == "-k") {
      key = v;
    } else if (a == "-e") {
      exe = v;
    } else if (a == "-v") {
      version = v;
    } else if (a == "-b") {
      base = v;
    } else if (a == "-d") {
      dir = v;
    } else {
      return Usage();
    }
  }
  if (word == "keygen") return Keygen(out, pub);
  if (word == "sign") return Sign(key, exe, version, base, dir);
  return Usage();
}
