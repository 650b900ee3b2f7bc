// Latency of the DevTools endpoint probe and of a wait that cannot succeed.
//   probe_bench --benchmark_filter=.   (each silent/wait run takes about a second)

#include <benchmark/benchmark.h>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

using amazon_rufus::services::BrowserAttachService;
using test_support::LoopbackHttpServer;

std::string refused_url() {
  return "http://127.0.0.1:" + std::to_string(test_support::closed_port());
}

void BM_ProbeAnswered(benchmark::State& state) {
  LoopbackHttpServer server(LoopbackHttpServer::status(200));
  BrowserAttachService service;
  for (auto _ : state) benchmark::DoNotOptimize(service._is_cdp_available(server.url()));
}
BENCHMARK(BM_ProbeAnswered)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProbeRefused(benchmark::State& state) {
  const std::string url = refused_url();
  BrowserAttachService service;
  for (auto _ : state) benchmark::DoNotOptimize(service._is_cdp_available(url));
}
BENCHMARK(BM_ProbeRefused)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProbeSilentEndpoint(benchmark::State& state) {
  LoopbackHttpServer server(LoopbackHttpServer::silent());
  BrowserAttachService service;
  for (auto _ : state) benchmark::DoNotOptimize(service._is_cdp_available(server.url()));
}
BENCHMARK(BM_ProbeSilentEndpoint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WaitLimitZeroRefused(benchmark::State& state) {
  const std::string url = refused_url();
  BrowserAttachService service;
  for (auto _ : state) {
    try {
      service._wait_for_cdp(url, 0);
    } catch (const amazon_rufus::domain::ChromeCdpUnavailableError&) {
    }
  }
}
BENCHMARK(BM_WaitLimitZeroRefused)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WaitLimitZeroSilent(benchmark::State& state) {
  LoopbackHttpServer server(LoopbackHttpServer::silent());
  BrowserAttachService service;
  for (auto _ : state) {
    try {
      service._wait_for_cdp(server.url(), 0);
    } catch (const amazon_rufus::domain::ChromeCdpUnavailableError&) {
    }
  }
}
BENCHMARK(BM_WaitLimitZeroSilent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
