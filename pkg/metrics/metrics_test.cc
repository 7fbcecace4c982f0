/*
 * Tests the collectors on fixed text through StringLines, the live /proc readers, and the JSON and
 * canonical-byte round trip of the records, both on their own and inside a statistics report. The
 * CPU cases depend on the process-wide previous reading, so they clear it around each test.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/ds/codec.h"
#include "pkg/ds/reports.h"

namespace helmix::metrics {
namespace {

constexpr const char* kStat =
    "cpu  100 10 50 800 40 0 5 0 20 0\n"
    "cpu0 50 5 25 400 20 0 2 0 10 0\n"
    "cpu1 50 5 25 400 20 0 3 0 10 0\n"
    "intr 12345 0 0\n"
    "cpu\n"
    "ctxt 999\n";

// Clearing the baseline before and after each test keeps the percentage checks independent of test
// order and of other tests that read the CPU.
class CPUTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCPUBaseline(); }
  void TearDown() override { ResetCPUBaseline(); }
  // A failed read is reported and yields an all-zero record, so the checks that follow still run.
  CPUStats Read(const std::string& text) {
    StringLines lines(text);
    Result<CPUStats> r = collectCPUStats(lines);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : CPUStats{};
  }
};

TEST_F(CPUTest, FirstLineCountersAndCPUCount) {
  // Total is 1025 less the Guest value 20, which is 1005. cpu0 and cpu1 count as CPUs, the bare
  // "cpu" line does not, and StatCount is the ten values of the first line.
  CPUStats s = Read(kStat);
  EXPECT_EQ(s.User, 100u);
  EXPECT_EQ(s.Guest, 20u);
  EXPECT_EQ(s.Total, 100u + 10 + 50 + 800 + 40 + 0 + 5 + 0);  // guest figures excluded
  EXPECT_EQ(s.CPUCount, 2);
  EXPECT_EQ(s.StatCount, 10);
  EXPECT_EQ(s.CPUPct, 0);  // no previous reading
}

TEST_F(CPUTest, PercentageAgainstPreviousReading) {
  // This first reading only sets the baseline.
  Read("cpu 100 0 0 900 0 0 0 0 0 0\n");
  // 100 more ticks, 25 of them idle: 75% busy.
  CPUStats s = Read("cpu 175 0 0 925 0 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(s.CPUPct, 75);
  // Equal totals keep the previous percentage.
  s = Read("cpu 175 0 0 925 0 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(s.CPUPct, 75);
  // Idle going backwards (it can, with iowait) is clamped, never above 100 or below 0.
  s = Read("cpu 185 0 0 900 0 0 0 0 0 0\n");
  EXPECT_GE(s.CPUPct, 0);
  EXPECT_LE(s.CPUPct, 100);
  // Both figures drop here: d is -185 and i is -100, giving about 46 percent. Only the bounds are
  // checked.
  s = Read("cpu 100 0 0 800 0 0 0 0 0 0\n");
  EXPECT_GE(s.CPUPct, 0);
  EXPECT_LE(s.CPUPct, 100);
}

TEST_F(CPUTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "x" is the third counter, System. "-1" fails the leading-digit rule. The long line is the
  // second one, so the first line parses and the line source's error comes back wrapped.
  const Case cases[] = {
      {"", "failed to scan /proc/stat"},
      {"cpu 1 2 x 4\n", "failed to scan system from /proc/stat"},
      {"cpu 1 2 3 4 5 6 7 8 9 -1\n", "failed to scan guest_nice from /proc/stat"},
      {"cpu 1\n" + std::string(kMaxLine + 1, 'c') + "\n",
       "scan error for /proc/stat: token too long"},
  };
  for (const Case& c : cases) {
    StringLines lines(c.text);
    Result<CPUStats> r = collectCPUStats(lines);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(MemTest, WithAndWithoutMemAvailable) {
  StringLines with(
      "MemTotal:       16000 kB\n"
      "MemFree:         2000 kB\n"
      "MemAvailable:    9000 kB\n"
      "Buffers:          500 kB\n"
      "Cached:          4000 kB\n"
      "SwapCached:         0 kB\n"
      "Active:          6000 kB\n"
      "Inactive:        3000 kB\n"
      "SwapTotal:       1000 kB\n"
      "SwapFree:         400 kB\n"
      "HugePages_Total:    0\n");
  // Used is 16000 - 9000 = 7000 kB and SwapUsed is 1000 - 400 = 600 kB. HugePages_Total is not a
  // known key and is ignored.
  Result<MemStats> m = collectMemoryStats(with);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->MemAvailableEnabled);
  EXPECT_EQ(m->Total, 16000u * 1024);
  EXPECT_EQ(m->Used, 7000u * 1024);
  EXPECT_EQ(m->SwapUsed, 600u * 1024);
  EXPECT_EQ(m->Active, 6000u * 1024);

  StringLines without(
      "MemTotal: 16000 kB\nMemFree: 2000 kB\nBuffers: 500 kB\nCached: 4000 kB\nSwapFree: 5 kB\n");
  m = collectMemoryStats(without);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->MemAvailableEnabled);
  EXPECT_EQ(m->Used, (16000u - 2000 - 500 - 4000) * 1024);
  EXPECT_EQ(m->SwapUsed, 0u);  // saturates instead of wrapping

  // Figures that do not add up saturate at 0; a value that does not parse stays 0.
  StringLines odd("MemTotal: 100 kB\nMemFree: 900 kB\nCached: lots kB\nMemAvailable: x\n");
  // MemFree above MemTotal does not matter once MemAvailable appears. Its "x" leaves Available at
  // 0, so Used equals Total, and "lots" leaves Cached at 0.
  m = collectMemoryStats(odd);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->MemAvailableEnabled);
  EXPECT_EQ(m->Cached, 0u);
  EXPECT_EQ(m->Used, 100u * 1024);
}

// The two header lines have no colon. Both lo and eth0 carry 16 values, and eth0's received bytes
// sit exactly at UINT64_MAX.
constexpr const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo: 1000      10    0    0    0     0          0         0     1000      10    0    0 "
    "   0     0       0          0\n"
    "  eth0: 18446744073709551615 200 0 0 0 0 0 0 4242 100 0 0 0 0 0 0\n";

TEST(NetTest, InterfacesAndLoopback) {
  StringLines l1(kNetDev);
  Result<NetStats> n = collectNetworkStats(l1, false);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n->NetInterfaces.size(), 1u);
  EXPECT_EQ(n->NetInterfaces[0].Name, "eth0");
  EXPECT_EQ(n->NetInterfaces[0].RxBytes, UINT64_MAX);
  EXPECT_EQ(n->NetInterfaces[0].TxBytes, 4242u);

  StringLines l2(kNetDev);
  n = collectNetworkStats(l2, true);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->NetInterfaces.size(), 2u);

  // Only loopback, not included: no interfaces, written as null.
  std::string only_lo(kNetDev);
  // Cuts the text just before the eth0 line, leaving the headers and lo.
  only_lo.resize(only_lo.find("  eth0"));
  StringLines l3(only_lo);
  n = collectNetworkStats(l3, false);
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->NetInterfaces.IsNull());
  EXPECT_EQ(*ToJSON(*n), R"({"NetInterfaces":null})");

  // The received count "1" parses, but the ninth value "x" is the transmitted count, so the
  // reading fails.
  StringLines bad("eth1: 1 2 3 4 5 6 7 8 x 10 11 12 13 14 15 16\n");
  n = collectNetworkStats(bad, false);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "failed to parse txBytes of eth1");
}

// Needs a Linux /proc. The values are live, so only sanity bounds are checked, and the baseline is
// cleared on both sides so the CPU tests are not affected.
TEST(ProcTest, ReadsTheLiveFiles) {
  ResetCPUBaseline();
  Result<CPUStats> c = GetCPU();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_GT(c->Total, 0u);
  EXPECT_GE(c->CPUCount, 1);
  Result<MemStats> m = GetMem();
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_GT(m->Total, 0u);
  EXPECT_LE(m->Used, m->Total);
  Result<NetStats> n = GetNet(true);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  ResetCPUBaseline();
}

TEST(JSONTest, KeysAreFieldNames) {
  CPUStats c;
  c.User = 1;
  // 12.5 is exact in binary, so both the JSON text and the defaulted equality can be compared
  // exactly.
  c.CPUPct = 12.5;
  Result<std::string> j = ToJSON(c);
  ASSERT_TRUE(j.ok());
  EXPECT_NE(j->find(R"("User":1)"), std::string::npos);
  EXPECT_NE(j->find(R"("CPUPct":12.5)"), std::string::npos);
  CPUStats back;
  ASSERT_TRUE(FromJSON(*j, back).ok());
  EXPECT_EQ(back, c);
}

// The figures inside a statistics report read back as their own records: the same values,
// the same JSON and the same canonical bytes, so a signature over them still verifies.
TEST(JSONTest, FiguresReadBackInsideTheStatisticsReport) {
  // Registering first makes the members read back as typed records, which the dynamic_casts below
  // require.
  RegisterForeignReaders();
  CPUStats c;
  c.User = 18446744073709551615u;  // beyond int64
  c.Total = 7;
  c.CPUCount = 8;
  // Checks that a double which is not exact in binary comes back equal through JSON.
  c.CPUPct = 0.1;
  MemStats m;
  m.Total = 1u << 30;
  m.Used = 12345;
  m.MemAvailableEnabled = true;
  NetStats n;
  n.NetInterfaces = ds::List<NetIF>{NetIF{"eth0", 10, 20}, NetIF{"lo", 0, 1}};
  NetStats none;  // no interfaces: null
  // The empty NetStats covers the null interface list inside the report.
  for (const NetStats& net : {n, none}) {
    ds::RouterStatDescr d;
    d.CPU = ds::MakeForeign(c);
    d.Memory = ds::MakeForeign(m);
    d.Network = ds::MakeForeign(net);
    d.Signature = "sig";
    Result<std::string> j = ds::ToJSON(d);
    ASSERT_TRUE(j.ok());
    ds::RouterStatDescr back;
    ASSERT_TRUE(ds::FromJSON(*j, back).ok()) << *j;
    const auto* cpu = dynamic_cast<const ds::ForeignOf<CPUStats>*>(back.CPU.get());
    const auto* mem = dynamic_cast<const ds::ForeignOf<MemStats>*>(back.Memory.get());
    const auto* nw = dynamic_cast<const ds::ForeignOf<NetStats>*>(back.Network.get());
    ASSERT_NE(cpu, nullptr);
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(nw, nullptr);
    EXPECT_EQ(cpu->value(), c);
    EXPECT_EQ(mem->value(), m);
    EXPECT_EQ(nw->value(), net);
    EXPECT_EQ(ds::ToJSON(back).value_or(""), *j);
    EXPECT_EQ(ds::ToBytes(back), ds::ToBytes(d));
  }
  // A member of the wrong shape fails the report.
  ds::RouterStatDescr bad;
  // The test expects that a string where User should be a number fails the whole report read.
  EXPECT_FALSE(ds::FromJSON(R"({"CPU":{"User":"x"}})", bad).ok());
}

}  // namespace
}  // namespace helmix::metrics
