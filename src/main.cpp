// linvarro: the bridge service's entry point.
#include "cvnlib/log.hpp"

int main() {
  cvnlib::LOGInfo("linvarro starting");
  return 0;
}
