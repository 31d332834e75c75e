// A stop signal during a sale: the service stops taking requests, lets the sale end and answers
// it before its run returns.
#include <csignal>
#include <future>

#include "app/api/service.hpp"
#include "fixture.hpp"
#include "platform/service_manager.hpp"

namespace indextest {
namespace {

TEST_F(IndexTest, SigtermDuringASaleAnswersTheSaleBeforeTheServiceStops) {
  app::api::CVNService service("127.0.0.1", 0);
  service.App = app_->Handler();
  service.SetCronStart([] {});
  std::string why;
  auto wrapper = platform::Service::New(&service, app::api::MakeServiceConfig(), &why);
  ASSERT_TRUE(wrapper) << why;
  auto run = std::async(std::launch::async, [&] { return wrapper->Run(); });
  const uint16_t port = service.WaitListening(10s);
  ASSERT_NE(port, 0);

  // The terminal takes 3 s over its answer after the host call.
  sim::Script script =
      sim::ops::WithHostRequest(0x01, "SALE", sim::ops::ReplyElements("000", {{"DD10", kPan}}));
  script.steps.insert(script.steps.end() - 1, sim::Delay(3s));
  terminal().Play(std::move(script));
  auto sale = std::async(std::launch::async,
                         [&] { return PostIndex(port, Envelope("doSaleTransaction", Sale())); });
  for (int i = 0; i < 5000 && host().Count("/v1/sale") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(host().Count("/v1/sale"), 1u);

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  const HttpReply r = sale.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["response"]["response_code"], "000") << r.body;
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), std::nullopt);
  service.WaitStopped();
  EXPECT_TRUE(terminal().Wait(1s));
  // Nothing is taken after the stop.
  EXPECT_EQ(PostIndex(port, Envelope("doSaleTransaction", Sale())).status, 0);
  EXPECT_FALSE(app::data::IsOperationLocked());
}

}  // namespace
}  // namespace indextest
