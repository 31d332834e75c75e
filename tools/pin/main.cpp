// linvarro-pin CHALLENGE: prints the four-digit answer to the challenge number (1 to 49) that
// the bridge's web page shows, for the key material named by LINVARRO_KEY_MATERIAL (the same
// setting the service reads; without it, the published TEST set). It warns on standard error
// whenever the answer comes from the published TEST secret.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/crypto/keys.hpp"
#include "app/crypto/maintenance_pin.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: linvarro-pin CHALLENGE\n");
    return 2;
  }
  char* end = nullptr;
  const long challenge = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || challenge < 1 || challenge > 49) {
    std::fprintf(stderr, "linvarro-pin: the challenge is a number from 1 to 49\n");
    return 2;
  }
  app::crypto::KeyMaterial material;
  const char* file = std::getenv("LINVARRO_KEY_MATERIAL");
  if (file != nullptr && *file != '\0') {
    if (auto err = app::crypto::LoadKeyMaterialFile(file, material)) {
      std::fprintf(stderr, "linvarro-pin: %s\n", err->Error().c_str());
      return 1;
    }
  } else {
    std::fprintf(stderr,
                 "linvarro-pin: warning: LINVARRO_KEY_MATERIAL is not set; the answer is the "
                 "one of the published TEST secret\n");
    material = app::crypto::TestKeyMaterial();
  }
  std::string secret;
  if (auto it = material.Secrets.find(app::crypto::kSecretMaintenancePin);
      it != material.Secrets.end()) {
    secret = it->second;
    if (material.IsTestSet)
      std::fprintf(stderr, "linvarro-pin: warning: %s is a TEST key-material set\n", file);
  } else {
    secret = app::crypto::TestSecretValue(app::crypto::kSecretMaintenancePin);
    if (file != nullptr && *file != '\0')
      std::fprintf(stderr,
                   "linvarro-pin: warning: %s has no \"%s\"; the answer is the one of the "
                   "published TEST secret\n",
                   file, app::crypto::kSecretMaintenancePin);
  }
  std::printf("%s\n",
              app::crypto::MaintenancePinAnswer(secret, static_cast<int>(challenge)).c_str());
  return 0;
}
