/*
 * Checks the subject builder from the outside. New or NewAny makes a generator for a service word
 * and a name, and its methods turn that pair into dot-separated subjects under "v1". ReplyTo
 * builds inbox addresses, while Agent and splitSubject read a name back out of a subject. Most
 * tests are tables of cases looped with non-fatal expectations, so one run reports every wrong
 * case with its inputs streamed beside it.
 */
#include "pkg/cnats/subject.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "re2/re2.h"

namespace helmix::cnats {
namespace {

// Reports a failed New as a non-fatal test failure and still returns a default Subject{}, so the
// calling case goes on and fails at its own comparison instead of reading an error value.
SubjectGenerator Gen(std::string_view service, std::string_view name) {
  auto g = New(service, name);
  EXPECT_TRUE(g.ok()) << service;
  return g.ok() ? g.value() : Subject{};
}

// Each op is called through a std::function on a const generator, so member pointers and lambdas
// for the methods that take a scope both fit one table. The cases show which calls drop the name:
// "quorvex" with "ignored", "apigw" key requests, and AnyPing for any service.
TEST(SubjectTest, Patterns) {
  struct Case {
    std::string service, name;
    std::function<std::string(const SubjectGenerator&)> op;
    std::string want;
  };
  const Case cases[] = {
      {"router", "7-edge", &Subject::RouterDeploy, "v1.router.7-edge.router.deploy"},
      {"quorvex", "ignored", &Subject::QuorvexDeploymentChange, "v1.quorvex.deployment.change"},
      {"apigw", "x", &Subject::APIGWKeyRequest, "v1.apigw.keys.all"},
      {"any", "", &Subject::AnyPing, "v1.ping.ping"},
      {"quorvex", "", [](const Subject& s) { return s.QuorvexDebug("x"); }, "v1.quorvex.x.debug"},
      {"apigw", "", [](const Subject& s) { return s.APIGWDebug("x"); }, "v1.apigw.x.debug"},
      // An empty scope keeps the inner empty token.
      {"quorvex", "", [](const Subject& s) { return s.QuorvexDebug(""); }, "v1.quorvex..debug"},
      // Trailing dots are removed: the subject ends with the name.
      {"agent", "a1", [](const Subject& s) { return s.getSubjectLine("", ""); }, "v1.agent.a1"},
      {"api", "", [](const Subject& s) { return s.getSubjectLine("", ""); }, "v1.api"},
      // Other services accept an empty name and keep its empty token.
      {"api", "", &Subject::APIAllTags, "v1.api..tag.all"},
      {"api", "gw", &Subject::APICreateRollingUpgradeCCLGroup,
       "v1.api.gw.cclgroup.rollingupgrade.create"},
      {"api", "n", &Subject::APIUpdatePrivateToken, "v1.api.n.privatetoken.create"},
      {"api", "n", &Subject::APIUpdateSharedToken, "v1.api.n.sharedtoken.create"},
      {"api", "n", &Subject::APIUpdatePassword, "v1.api.n.account.passwordUpdate"},
      {"agent", "edge-3", &Subject::AgentReload, "v1.agent.edge-3.ccl.reload"},
      {"agent", "edge-3", &Subject::AgentHTTPRequest, "v1.agent.edge-3.http.request"},
      {"agent", "edge-3", &Subject::AgentHeartbeatUpdate, "v1.agent.edge-3.agent.hbupdate"},
      // The service word is matched exactly.
      {"Quorvex", "q", &Subject::QuorvexAPILogEntry, "v1.Quorvex.q.apilog.create"},
  };
  // Streaming service and name identifies the failing row, since the rows carry no labels.
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(Gen(c.service, c.name)), c.want) << c.service << " " << c.name;
  }
}

// Every router method, the Acme ones included, puts its tail after the same "v1.router.id-name."
// prefix, so the loop compares only the tails.
TEST(SubjectTest, RouterSubjects) {
  const SubjectGenerator g = Gen("router", "id-name");
  const std::pair<std::string, std::string> cases[] = {
      {g.RouterSetUID(), "router.setuid"},
      {g.RouterDeploy(), "router.deploy"},
      {g.RouterLock(), "router.lock"},
      {g.RouterCPU(), "router.cpu"},
      {g.RouterMem(), "router.mem"},
      {g.RouterNet(), "router.net"},
      {g.RouterDebug(), "router.debug"},
      {g.RouterTrace(), "router.trace"},
      {g.RouterValidateRoutingRule(), "router.validate"},
      {g.RouterConfigure(), "router.configure"},
      {g.AcmeDeploySolution(), "acmesolution.deploy"},
      {g.AcmeUndeploySolution(), "acmesolution.undeploy"},
      {g.RouterStatus(), "router.status"},
      {g.RouterStatsUpdate(), "router.statsupdate"},
      {g.RouterHeartbeatUpdate(), "router.hbupdate"},
      {g.RouterHeartbeat(), "router.hb"},
      {g.RouterStatusUpdate(), "router.statusupdate"},
  };
  for (const auto& [got, tail] : cases) {
    EXPECT_EQ(got, "v1.router.id-name." + tail);
  }
  EXPECT_EQ(NewAny().AnyPing(), "v1.ping.ping");
}

// The sum fixes the table at 295 entries, so adding or dropping an operation means changing 297
// here.
TEST(SubjectTest, Catalogue) {
  // 297 operations: the table plus the two with a scope argument.
  EXPECT_EQ(SubjectCatalogue().size() + 2, 297u);
  std::set<std::string_view> names;
  for (const SubjectOp& op : SubjectCatalogue()) {
    // insert's second member is false when the name was already present, which flags a duplicate.
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    EXPECT_FALSE(op.scope.empty()) << op.name;
    EXPECT_FALSE(op.task.empty()) << op.name;
  }
}

// An empty service fails whatever the name. An empty name fails only for agent and router, while
// "any" and "quorvex" accept it.
TEST(SubjectTest, NewErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Service"},
      {"agent", "Agent"},
      {"router", "Router"},
  };
  for (const auto& [service, what] : cases) {
    auto g = New(service, "");
    ASSERT_FALSE(g.ok()) << service;
    // For example, the agent case expects "Agent name cannot be empty, subject text will be
    // invalid".
    EXPECT_EQ(g.error().Text(), what + " name cannot be empty, subject text will be invalid");
  }
  EXPECT_FALSE(New("", "name").ok());
  EXPECT_TRUE(New("any", "").ok());
  EXPECT_TRUE(New("quorvex", "").ok());
}

// Router with an empty name and quorvex give only the "_INBOX.helmix." prefix before the 22
// alphanumeric characters. Agent and a named router put service and name between the two.
TEST(SubjectTest, Inboxes) {
  struct Case {
    std::string service, name, pattern;
  };
  const Case cases[] = {
      {"router", "", R"(_INBOX\.helmix\.[0-9A-Za-z]{22})"},
      {"agent", "edge-3", R"(_INBOX\.helmix\.agent\.edge-3\.[0-9A-Za-z]{22})"},
      {"router", "id-r", R"(_INBOX\.helmix\.router\.id-r\.[0-9A-Za-z]{22})"},
      {"quorvex", "q", R"(_INBOX\.helmix\.[0-9A-Za-z]{22})"},
  };
  for (const Case& c : cases) {
    const std::string inbox = ReplyTo(c.service, c.name).Generate();
    EXPECT_TRUE(RE2::FullMatch(inbox, c.pattern)) << inbox;
  }
  std::set<std::string> seen;
  const ReplyAddress addr = ReplyTo("router", "");
  // One address must give 1000 different inboxes in a row.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(seen.insert(addr.Generate()).second);
  }
}

// Agent takes the third part of splitSubject's result and needs all four parts. "v1..." passes
// with an empty name, so the service word itself is not checked.
TEST(SubjectTest, SplitAndAgent) {
  struct Case {
    std::string subject, want;  // want: the name, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"v1.agent.edge-3.agent.hbupdate", "edge-3", true},
      {"v1.agent.a.b.agent.hbupdate", "a", true},
      {"v1.agent.x.y", "x", true},
      {"v1...", "", true},
      {"v1..", "invalid subject format, too few subject parts", false},
      {"v1.agent", "invalid subject format, too few subject parts", false},
      {"v1.agent.x", "invalid subject format, too few subject parts", false},
      {"", "Empty subject text", false},
  };
  for (const Case& c : cases) {
    auto got = Agent(c.subject);
    // ASSERT stops the test at the first case whose success flag is wrong.
    ASSERT_EQ(got.ok(), c.ok) << c.subject;
    EXPECT_EQ(got.ok() ? got.value() : got.error().Text(), c.want) << c.subject;
  }
  auto parts = splitSubject("v1.agent.a.b.agent.hbupdate");
  ASSERT_TRUE(parts.ok());
  // Splitting stops at the fourth part, so "b.agent.hbupdate" stays whole and the name in that
  // subject is "a".
  EXPECT_EQ(parts.value(), (std::vector<std::string>{"v1", "agent", "a", "b.agent.hbupdate"}));
}

}  // namespace
}  // namespace helmix::cnats
