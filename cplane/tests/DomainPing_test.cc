// The start-up ping of a domain's router, against the built router.

#include "cplane/DomainPing.h"

#include <gtest/gtest.h>

#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::test {
namespace {

TEST(DomainPing, AnswersOneWhenTheRouterAnswersAndZeroOtherwise) {
  CDomainFixture domain;
  domain.AddNode("probe0");
  LogCapture log(domain.Dir() + "/ping.log");
  // No router yet: the wait of ten seconds runs out.
  EXPECT_EQ(PingDomainRouter("probe0", domain.frontend, domain.DomainCert(), domain.NodeCert("probe0")), 0);
  EXPECT_TRUE(log.Has("[DOMTESTING]probe0Failed to exchange DOMAIN-PING-REQUEST with router0 on : " + domain.frontend));

  auto router = domain.StartRouter();
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Frontend   ROUTER  socket bind"));
  EXPECT_EQ(PingDomainRouter("probe0", domain.frontend, domain.DomainCert(), domain.NodeCert("probe0")), 1);
  EXPECT_TRUE(log.Has("[DOMTESTING]-probe0Applied CURVE Certificate " + domain.NodeCert("probe0")));
  EXPECT_TRUE(log.Has("[DOMTESTING]probe0SUCCESS DOMAIN-PING-REQUEST with router0 on : " + domain.frontend));

  // A node certificate that is not there: refused at once, nothing sent.
  EXPECT_EQ(PingDomainRouter("probe0", domain.frontend, domain.DomainCert(), domain.Dir() + "/none.cert"), 0);
  EXPECT_TRUE(log.Has("Error loading client CURVE certificate from " + domain.Dir() + "/none.cert"));
  // Its public file without the secret one: the line names the file the key could not be read from.
  const std::string alone = domain.Dir() + "/alone.cert";
  WriteFile(alone, ReadFile(domain.NodeCert("probe0")));
  EXPECT_EQ(PingDomainRouter("probe0", domain.frontend, domain.DomainCert(), alone), 0);
  EXPECT_TRUE(log.Has("Error loading client CURVE certificate from " + alone + "_secret: no secret key could be read"));
  EXPECT_EQ(CountText(domain.RouterLog(), "Frontend VRP DOMAIN_PING"), 1);
}

}  // namespace
}  // namespace veltor::test
