// Does what a self-update does to the running program: renames a new build over the program's
// own file (argv[2], the path it was started by), then restarts itself as the update does.
#include <cstdio>
#include <memory>

#include "app/util/registry.hpp"
#include "platform/clock.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::rename(argv[1], argv[2]) != 0) {
    std::perror("rename");
    return 3;
  }
  // The restart's pauses are not what is tested here.
  platform::SetClock(std::make_shared<platform::FakeClock>());
  return app::util::RestartSelf("") ? 0 : 4;
}
