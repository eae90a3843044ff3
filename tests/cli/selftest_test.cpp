#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "main/selftest.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::cli {
namespace {

using tarnlink::testing::Child;
using tarnlink::testing::TempDir;

// Builds a 20-byte header with version 4 and a header length of five 32-bit words, TTL 64, the
// given protocol and a header checksum of 0xAB 0xCD that is never computed, then appends l4 and
// stores the total length big-endian in bytes 2 and 3; an 11-byte ICMP part gives 31, so p[2] = 0
// and p[3] = 31.
std::vector<uint8_t> ipv4(uint8_t proto, std::vector<uint8_t> l4) {
  std::vector<uint8_t> p = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, proto, 0xAB, 0xCD, 10, 99, 0, 1, 10, 99, 0, 2};
  p.reserve(p.size() + l4.size());
  for (uint8_t b : l4) p.push_back(b);
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  return p;
}

// Overwrites the version/header-length byte so malformed headers can be built from a valid packet.
std::vector<uint8_t> with_first_byte(uint8_t version_ihl, std::vector<uint8_t> p) {
  p[0] = version_ihl;
  return p;
}

// Sums big-endian 16-bit words in 32 bits; an odd final byte counts as a high byte with a zero low
// byte. Carries are folded back in until the sum fits in 16 bits, so a packet with a correct
// checksum folds to 0xFFFF.
uint16_t fold(std::span<const uint8_t> d) {
  uint32_t sum = 0;
  for (size_t i = 0; i < d.size(); i += 2) sum += uint32_t(d[i] << 8 | (i + 1 < d.size() ? d[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

// The second request already holds 0x5555 in its checksum field, so the reply's checksum must come
// out right whatever value was there before.
TEST(Reflect, EchoRequestBecomesReplyWithValidChecksum) {
  // Odd-length payload: the last byte is padded with a zero low byte.
  for (std::vector<uint8_t> icmp : {std::vector<uint8_t>{8, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b', 'c'},
                                    std::vector<uint8_t>{8, 0, 0x55, 0x55, 0x12, 0x34, 0, 2}}) {
    auto p = ipv4(1, icmp);
    ASSERT_TRUE(reflect_packet(p));
    // Type 0 is an echo reply.
    EXPECT_EQ(p[20], 0);
    EXPECT_EQ(fold(std::span(p).subspan(20)), 0xFFFF);  // a valid checksum sums to all ones
    // Source and destination addresses are swapped.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 20),
              (std::vector<uint8_t>{10, 99, 0, 2, 10, 99, 0, 1}));
    EXPECT_EQ(p[10], 0xAB);  // the header checksum is left alone
  }
}

// The expected packet swaps only the ports (bytes 20-21 with 22-23) and the addresses. The UDP
// checksum 0xBEEF and the payload stay as they are, and swapping terms keeps a ones'-complement
// sum unchanged.
TEST(Reflect, UdpSwapsPortsAndAddressesOnly) {
  auto p = ipv4(17, {0x30, 0x39, 0x00, 0x09, 0, 13, 0xBE, 0xEF, 'x', 'y', 'z'});
  auto want = p;
  std::swap_ranges(want.begin() + 20, want.begin() + 22, want.begin() + 22);
  std::swap_ranges(want.begin() + 12, want.begin() + 16, want.begin() + 16);
  ASSERT_TRUE(reflect_packet(p));
  EXPECT_EQ(p, want);
}

TEST(Reflect, IgnoredPackets) {
  std::vector<std::vector<uint8_t>> ignored = {
      ipv4(1, {0, 0, 0, 0, 0, 0, 0, 0}),                           // echo reply
      ipv4(6, {0, 1, 0, 2, 0, 0, 0, 0}),                           // TCP
      ipv4(17, {0, 1, 0, 2}),                                      // shorter than header + 8
      std::vector<uint8_t>(19, 0x45),                              // shorter than a header
      with_first_byte(0x44, ipv4(17, {0, 1, 0, 2, 0, 12, 0, 0})),  // header length 16
      with_first_byte(0x40, ipv4(17, {0, 1, 0, 2, 0, 12, 0, 0})),  // header length 0
      with_first_byte(0x4F, ipv4(17, {0, 1, 0, 2, 0, 12, 0, 0})),  // header length 60, beyond the packet
      {0x60, 0, 0, 0, 0, 8, 17, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // IPv6
  };
  // Each ignored packet must return false and be left unchanged byte for byte.
  for (auto& p : ignored) {
    auto before = p;
    EXPECT_FALSE(reflect_packet(p));
    EXPECT_EQ(p, before);
  }
}

// The report goes into the temporary "tarnlink" folder itself: neither a
// link in that folder's place nor one in the file's place is written
// through.
TEST(SelftestReport, WrittenInTheTemporaryFolderNeverThroughALink) {
  // TMPDIR points at a fresh folder. Restore's destructor puts the old value back even when an
  // ASSERT returns early.
  TempDir tmp("selftest-report");
  const char* old = std::getenv("TMPDIR");
  struct Restore {
    std::optional<std::string> value;
    ~Restore() { value ? ::setenv("TMPDIR", value->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{old ? std::optional<std::string>(old) : std::nullopt};
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const auto folder = tmp / "tarnlink";
  const auto file = folder / "selftest.txt";
  const auto victim = tmp / "victim";
  std::filesystem::create_directory(victim);
  tarnlink::testing::write_text(victim / "selftest.txt", "victim");

  // First case: the folder itself is a link to victim.
  std::filesystem::create_directory_symlink(victim, folder);
  auto r = write_report({"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "writing " + file.string() + ": the folder " + folder.string() + " is a symbolic link");
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  // Second case: the folder is real, but the file is a link to victim's file, whose content must
  // survive.
  std::filesystem::create_symlink(victim / "selftest.txt", file);
  r = write_report({"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "writing " + file.string() + ": is a symbolic link");
  EXPECT_EQ(Child::slurp(victim / "selftest.txt"), "victim");

  // A longer report before is replaced whole.
  std::filesystem::remove(file);
  // Writing the two-line report after a longer one must leave exactly "a\nb", so the old content
  // is cut off and there is no trailing newline.
  ASSERT_TRUE(write_report({"a longer first report"}));
  r = write_report({"a", "b"});
  ASSERT_TRUE(r) << r.error().chain();
  // On success the path of the written file is returned.
  EXPECT_EQ(*r, file);
  EXPECT_EQ(Child::slurp(file), "a\nb");
}

// The whole self-test over a real TUN device, in a network namespace of its
// own made for a forked child, with the waits shortened.
TEST(Selftest, ReportOverARealTunDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  TempDir tmp("selftest");
  const auto out_path = tmp / "stdout";
  // Forking confines the namespace, the stdout redirect and the TMPDIR change to the child; _exit
  // skips the parent's gtest teardown and static destructors there.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 77 tells the parent to skip; 78 means stdout could not be redirected.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    FILE* out = std::freopen(out_path.c_str(), "w", stdout);
    if (!out) ::_exit(78);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // The shortened timings keep the run brief.
    SelftestTimings t;
    t.settle = std::chrono::milliseconds(200);
    t.throughput_seconds = 1;
    t.grace = std::chrono::milliseconds(100);
    t.manual_window = std::chrono::milliseconds(0);
    auto r = run_selftest_with(t);
    // _exit does not flush stdio buffers, so the output is flushed first.
    std::fflush(stdout);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << Child::slurp(out_path);

  // The child's TMPDIR was tmp, so the report lands under tmp/tarnlink.
  auto report = Child::slurp(tmp / "tarnlink" / "selftest.txt");
  auto printed = Child::slurp(out_path);
  // stdout holds the report, a newline, then the line naming where it was written.
  EXPECT_EQ(printed, report + "\nreport written to " + (tmp / "tarnlink" / "selftest.txt").string() + "\n");
  // Round-trip loss, ICMP reflections and send errors must be exactly zero. The packet counts
  // matched by [1-9][0-9]* must be nonzero.
  EXPECT_THAT(report, ::testing::MatchesRegex(
                          "== latency: 50 sequential 64B round trips ==\n"
                          "latency: min [0-9]+\\.[0-9]{2}ms avg [0-9]+\\.[0-9]{2}ms max [0-9]+\\.[0-9]{2}ms, lost 0/50\n"
                          "== throughput: 1300B bursts for 5s ==\n"
                          "throughput: sent [1-9][0-9]* pkts \\([0-9]+\\.[0-9] Mbit/s\\), echoed [1-9][0-9]* pkts "
                          "\\([0-9]+\\.[0-9] Mbit/s\\), lost [0-9]+\\.[0-9]%\n"
                          "== manual window: 30s \u2014 try `ping 10.99.0.2` / `ping -l 1300 10.99.0.2` ==\n"
                          "reflector: [1-9][0-9]* pkts from stack, 0 icmp \\+ [1-9][0-9]* udp reflected, [0-9]+ "
                          "ignored, 0 send errors\n"
                          "selftest done"));
}

}  // namespace
}  // namespace tarnlink::cli
