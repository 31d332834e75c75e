/*
 * Times two cvnlib calls on fixed input: formatting a log line whose %X argument is a 64-byte
 * frame, and making an error from a code and one argument.
 */
#include <benchmark/benchmark.h>

#include "cvnlib/errors.hpp"
#include "cvnlib/format.hpp"

static void BM_FormatLogLine(benchmark::State& state) {
  const cvnlib::Bytes frame(64, 0xAB);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cvnlib::Format("INFO [%s/%s %s] frame %X len %d ok %t", "", "", "ecr/x.cpp:10", frame, 64,
                       true));
  }
}
BENCHMARK(BM_FormatLogLine);

static void BM_NewErrByCode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cvnlib::NewErrByCode("003", "amount"));
}
BENCHMARK(BM_NewErrByCode);
