// linvarro: the bridge service's entry point. The build values come from CMake; a build that
// sets none runs with the development values.
#include <string>
#include <vector>

#include "app/api/startup.hpp"
#include "platform/process_runner.hpp"

#ifndef LINVARRO_BUILD_VERSION
#define LINVARRO_BUILD_VERSION ""
#endif
#ifndef LINVARRO_BUILD_RUN_MODE
#define LINVARRO_BUILD_RUN_MODE ""
#endif
#ifndef LINVARRO_BUILD_DATE
#define LINVARRO_BUILD_DATE ""
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  app::api::BuildValues build{LINVARRO_BUILD_VERSION, LINVARRO_BUILD_RUN_MODE, LINVARRO_BUILD_DATE};
  // Ended without the static destructors: tasks started on the way (the log upload timer,
  // the signal waiter) may still be running and would race with them.
  platform::ExitProcess(app::api::Main(args, build));
}
