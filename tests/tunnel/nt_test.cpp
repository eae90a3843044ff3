/*
 * Tests the WireGuardNT backend against the driver library built for the tests beside the binary.
 * The backend loads that library by path, and the fixture opens the same file to reset it, make
 * calls fail, set the counters it reports, and read its event log and the last configuration bytes
 * it accepted. netsh is replaced by a shell script placed first in PATH that logs its arguments
 * and refuses lines containing a chosen word. TearDown checks that no adapter stays open. The
 * NtStats tests feed read_nt_stats hand-built buffers.
 */
#include "tunnel/nt.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dynlib.hpp"
#include "platform/system.hpp"
#include "tunnel/nt_layout.hpp"

namespace tarnlink::tunnel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
constexpr const char* kPub = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";   // bytes 100..131
constexpr const char* kPsk = "//////////////////////////////////////////8=";   // 32 x 0xff
constexpr const char* kPrivHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kPubHex = "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";

// The stand-in driver's control functions, reached through its own file.
struct FakeDriver {
  // Set by load() from dlopen on the driver path; the six function pointers below come from it.
  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*fail)(const char*, int) = nullptr;
  void (*set_stats)(int, uint64_t, uint64_t, uint64_t) = nullptr;
  size_t (*events_fn)(char*, size_t) = nullptr;
  size_t (*last_config_fn)(uint8_t*, size_t) = nullptr;
  int (*open_adapters)() = nullptr;

  // Returns false when the file or any control function is missing; SetUp asserts on this before
  // any pointer is used.
  bool load() {
    handle = ::dlopen(wireguard_dll_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    reset = reinterpret_cast<decltype(reset)>(::dlsym(handle, "fake_wg_reset"));
    fail = reinterpret_cast<decltype(fail)>(::dlsym(handle, "fake_wg_fail"));
    set_stats = reinterpret_cast<decltype(set_stats)>(::dlsym(handle, "fake_wg_set_stats"));
    events_fn = reinterpret_cast<decltype(events_fn)>(::dlsym(handle, "fake_wg_events"));
    last_config_fn = reinterpret_cast<decltype(last_config_fn)>(::dlsym(handle, "fake_wg_last_config"));
    open_adapters = reinterpret_cast<decltype(open_adapters)>(::dlsym(handle, "fake_wg_open_adapters"));
    return reset && fail && set_stats && events_fn && last_config_fn && open_adapters;
  }
  ~FakeDriver() {
    if (handle) ::dlclose(handle);
  }
  // The first call passes a null buffer to learn the length, and the second copies the log into a
  // string of that size.
  std::string events() const {
    std::string s(events_fn(nullptr, 0), '\0');
    events_fn(s.data(), s.size());
    return s;
  }
  std::vector<uint8_t> last_config() const {
    std::vector<uint8_t> v(last_config_fn(nullptr, 0));
    last_config_fn(v.data(), v.size());
    return v;
  }
};

// Converts to a Windows FILETIME, which counts 100 ns ticks since 1601-01-01; 116444736000000000
// is the number of ticks from then to the Unix epoch. Example: 1'700'000'000 s is
// 17'000'000'000'000'000 ticks, and adding the offset gives 133'444'736'000'000'000.
uint64_t filetime_of(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) /
             100 +
         116444736000000000ull;
}

class NtBackend : public ::testing::Test {
 protected:
  // The library's state outlives a single test, so it is reset first. The directory, named by
  // process id, holds the netsh script and its log.
  void SetUp() override {
    ASSERT_TRUE(fake_.load()) << "the stand-in driver is missing at " << wireguard_dll_path();
    fake_.reset();
    dir_ = fs::temp_directory_path() / fmt::format("tlk-nt-{}", ::getpid());
    fs::create_directories(dir_);
    netsh_log_ = dir_ / "netsh.log";
    {
      std::ofstream script(dir_ / "netsh");
      // The script appends its arguments, one line per call, to the file named by
      // TARNLINK_TEST_NETSH_LOG. When TARNLINK_TEST_NETSH_FAIL is set and appears in the
      // arguments, it prints "netsh said no" to stderr and exits 1.
      script << "#!/bin/sh\n"
                "echo \"$*\" >> \"$TARNLINK_TEST_NETSH_LOG\"\n"
                "if [ -n \"$TARNLINK_TEST_NETSH_FAIL\" ]; then\n"
                "  case \"$*\" in *\"$TARNLINK_TEST_NETSH_FAIL\"*) echo 'netsh said no' >&2; exit 1;; esac\n"
                "fi\n"
                "exit 0\n";
    }
    // The ofstream was closed when its scope ended; owner_all adds the execute bit the shell needs
    // to run the script.
    fs::permissions(dir_ / "netsh", fs::perms::owner_all);
    // PATH is saved for TearDown, and the script's directory is put first so that netsh resolves
    // to the script.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    ::setenv("TARNLINK_TEST_NETSH_LOG", netsh_log_.c_str(), 1);
    ::unsetenv("TARNLINK_TEST_NETSH_FAIL");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("TARNLINK_TEST_NETSH_LOG");
    ::unsetenv("TARNLINK_TEST_NETSH_FAIL");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // Checked only when load found this function.
    if (fake_.open_adapters) {
      EXPECT_EQ(fake_.open_adapters(), 0) << "an adapter was left open";
    }
  }

  // Returns one entry per netsh call, or an empty list when the script never ran and the log file
  // does not exist.
  std::vector<std::string> netsh_lines() const {
    std::ifstream in(netsh_log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Builds a config text from the fixed keys, the given address and endpoint, and extra lines for
  // each section. It parses the text and returns the config's IPv4-only form.
  static wgconf::WgConfig config(std::string_view iface_extra, std::string_view peer_extra,
                                 std::string_view address = "10.66.0.2/32", std::string_view endpoint = "127.0.0.1:51820") {
    auto c = wgconf::parse_wg_config(fmt::format("[Interface]\nPrivateKey = {}\nAddress = {}\n{}\n[Peer]\nPublicKey = {}\nEndpoint = {}\n{}\n",
                                                 kPriv, address, iface_extra, kPub, endpoint, peer_extra));
    EXPECT_TRUE(c) << c.error().chain();
    return wgconf::ipv4_only_config(*c);
  }

  FakeDriver fake_;
  fs::path dir_, netsh_log_;
  std::string old_path_;
};

TEST(NtHelpers, DllPathAndMasks) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(wireguard_dll_path(), exe->parent_path() / "wireguard.dll");
  const std::pair<int, const char*> masks[] = {
      {0, "0.0.0.0"}, {1, "128.0.0.0"}, {24, "255.255.255.0"}, {30, "255.255.255.252"}, {32, "255.255.255.255"}};
  for (auto [len, mask] : masks) EXPECT_EQ(prefix_to_mask(static_cast<uint8_t>(len)), mask) << len;
}

TEST(NtHelpers, DriverLibraryLoading) {
  auto bare = platform::DynamicLibrary::load("wireguard.dll");
  ASSERT_FALSE(bare);
  // A bare file name is refused outright.
  EXPECT_EQ(bare.error().chain(), "refusing to load a library by a relative path");
  auto lib = platform::DynamicLibrary::load(wireguard_dll_path());
  ASSERT_TRUE(lib) << lib.error().chain();
  EXPECT_TRUE((*lib)->symbol("WireGuardSetAdapterState"));
  auto missing = (*lib)->symbol("WireGuardOpenAdapterWithTypo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "the library does not export WireGuardOpenAdapterWithTypo");
}

// The bytes, laid out here by hand from the documented offsets.
TEST_F(NtBackend, ConfigurationBytesOfAFullExample) {
  auto cfg = config("MTU = 1380\nDNS = 10.64.0.1",
                    fmt::format("PresharedKey = {}\nPersistentKeepalive = 15\nAllowedIPs = 10.0.0.0/8, 192.168.1.7/24, ::/0", kPsk));
  auto t = nt_configure(cfg, "Tarnlink");
  ASSERT_TRUE(t) << t.error().chain();
  // The endpoint is taken as given.
  EXPECT_EQ(t->endpoint().to_string(), "127.0.0.1:51820");

  // One interface record (80 bytes), one peer (136 bytes) and two allowed-IP records of 24 bytes
  // each make 264 bytes; ::/0 gets no record.
  std::vector<uint8_t> want(80 + 136 + 2 * 24, 0);
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&want[off], &v, 4); };
  auto put16 = [&](size_t off, uint16_t v) { std::memcpy(&want[off], &v, 2); };
  put32(0, 2 | 8);  // has private key, replace peers
  for (int i = 0; i < 32; ++i) want[6 + i] = static_cast<uint8_t>(i);
  put32(72, 1);
  size_t p = 80;
  // This is decimal 47, the "peer flags=47" of the decoded line; the interface's 2 | 8 reads as
  // "flags=10".
  put32(p + 0, 1 | 2 | 4 | 8 | 32);  // public key, preshared key, keepalive, endpoint, replace allowed IPs
  for (int i = 0; i < 32; ++i) want[p + 8 + i] = static_cast<uint8_t>(100 + i);
  for (int i = 0; i < 32; ++i) want[p + 40 + i] = 0xff;
  put16(p + 72, 15);
  put16(p + 76, 2);
  // The endpoint port is big-endian: 51820 is 0xCA6C, so 0xCA comes first, then 0x6C.
  want[p + 78] = 51820 >> 8;
  want[p + 79] = 51820 & 0xff;
  want[p + 80] = 127;
  want[p + 83] = 1;
  // This is the allowed-IP count. Each record holds the address at offset 0, the family at 16 and
  // the prefix length at 18.
  put32(p + 128, 2);
  size_t a = p + 136;
  want[a + 0] = 10;
  put16(a + 16, 2);
  want[a + 18] = 8;
  a += 24;
  want[a + 0] = 192, want[a + 1] = 168, want[a + 2] = 1, want[a + 3] = 7;
  put16(a + 16, 2);
  want[a + 18] = 24;
  EXPECT_EQ(fake_.last_config(), want);

  // The adapter is created with the pool named like the adapter and no GUID, logging is set to
  // level 2, and the configuration is set once; ::/0 is absent from the allowed list.
  EXPECT_EQ(fake_.events(),
            "create name=Tarnlink pool=Tarnlink noguid\n"
            "logging 2\n"
            "set iface flags=10 port=0 priv=" + std::string(kPrivHex) + " pub=- peers=1 | peer flags=47 pub=" + kPubHex +
                " psk=" + std::string(64, 'f') +
                " keepalive=15 endpoint=127.0.0.1:51820 allowed=10.0.0.0/8,192.168.1.7/24\n");
  EXPECT_EQ(netsh_lines(), (std::vector<std::string>{
                               "interface ipv4 set address name=Tarnlink static 10.66.0.2 255.255.255.255",
                               "interface ipv4 set subinterface Tarnlink mtu=1380 store=active",
                               "interface ipv4 set interface Tarnlink metric=1",
                           }));
  nt_down(std::move(*t));
}

TEST_F(NtBackend, DefaultsOfKeepaliveAllowedIpsAndMtu) {
  struct Case {
    std::string iface_extra, peer_extra, address;
    std::string expect_peer;  // part of the decoded peer
    std::string expect_netsh_address, expect_netsh_mtu;
  } cases[] = {
      {"", "AllowedIPs = 10.0.0.0/8", "10.66.0.2/24", "flags=45 ", "static 10.66.0.2 255.255.255.0", "mtu=1420"},
      {"", "PersistentKeepalive = 0\nAllowedIPs = ::/0", "10.66.0.2/0", "keepalive=25 endpoint=127.0.0.1:51820 allowed=0.0.0.0/0\n",
       "static 10.66.0.2 0.0.0.0", "mtu=1420"},
      {"MTU = 1280", "", "10.66.0.2", "keepalive=25 endpoint=127.0.0.1:51820 allowed=0.0.0.0/0\n",
       "static 10.66.0.2 255.255.255.255", "mtu=1280"},
      {"", "PersistentKeepalive = 15", "10.66.0.2/32", "keepalive=15 ", "static 10.66.0.2 255.255.255.255", "mtu=1420"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    // Deleting the log leaves only this row's three netsh calls in it.
    fs::remove(netsh_log_);
    auto t = nt_configure(config(c.iface_extra, c.peer_extra, c.address), "Tarnlink");
    ASSERT_TRUE(t) << t.error().chain();
    EXPECT_NE(fake_.events().find(c.expect_peer), std::string::npos) << fake_.events();
    auto lines = netsh_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(c.expect_netsh_address), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(c.expect_netsh_mtu), std::string::npos) << lines[1];
    nt_down(std::move(*t));
  }
}

TEST_F(NtBackend, UpAndDown) {
  auto t = nt_configure(config("", ""), "Tarnlink");
  ASSERT_TRUE(t) << t.error().chain();
  // nt_configure sets no adapter state; nt_up does.
  EXPECT_EQ(fake_.events().find("state"), std::string::npos) << "configured adapters stay down";
  ASSERT_TRUE(nt_up(*t));
  EXPECT_EQ(fake_.open_adapters(), 1);
  nt_down(std::move(*t));
  std::string ev = fake_.events();
  // nt_down sets the state to down before closing the adapter.
  EXPECT_NE(ev.find("state up\nstate down\nclose\n"), std::string::npos) << ev;
  EXPECT_EQ(fake_.open_adapters(), 0);
}

TEST_F(NtBackend, FailedUpLeavesTheAdapterAndFailedDownStillCloses) {
  auto t = nt_configure(config("", ""), "Tarnlink");
  ASSERT_TRUE(t) << t.error().chain();
  // The failure stays set for the rest of the test, so the state change in nt_down fails too.
  fake_.fail("WireGuardSetAdapterState", EIO);
  auto up = nt_up(*t);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().chain(), "bringing the WireGuardNT adapter up: " + std::error_code(EIO, std::generic_category()).message());
  EXPECT_EQ(fake_.open_adapters(), 1);
  nt_down(std::move(*t));
  // nt_down still closes the adapter after its state change fails.
  EXPECT_NE(fake_.events().find("state down\nWireGuardSetAdapterState failed\nclose\n"), std::string::npos) << fake_.events();
  EXPECT_EQ(fake_.open_adapters(), 0);
}

// Adapter logging is best effort.
TEST_F(NtBackend, LoggingFailureIsIgnored) {
  fake_.fail("WireGuardSetAdapterLogging", EIO);
  auto t = nt_configure(config("", ""), "Tarnlink");
  ASSERT_TRUE(t) << t.error().chain();
  nt_down(std::move(*t));
}

// Each row fails one step after the adapter exists, including the IPv6-only address. For every row
// the chain must match exactly, no adapter may stay open, and the log must end with close.
TEST_F(NtBackend, EachFailureClosesTheAdapter) {
  struct Case {
    const char* fail_function;  // of the driver, or nullptr
    const char* fail_netsh;     // a word of the netsh line to refuse, or nullptr
    std::string address;
    std::string expected_chain;
  } cases[] = {
      {"WireGuardSetConfiguration", nullptr, "10.66.0.2/32",
       "applying WireGuard configuration to the kernel driver: " + std::error_code(EINVAL, std::generic_category()).message()},
      {nullptr, nullptr, "fd00::2/64", "config has no IPv4 interface address"},
      {nullptr, "set address", "10.66.0.2/32",
       "assigning the tunnel address: netsh interface ipv4 set address name=Tarnlink static 10.66.0.2 255.255.255.255 "
       "failed: netsh said no"},
      {nullptr, "subinterface", "10.66.0.2/32",
       "setting the tunnel MTU: netsh interface ipv4 set subinterface Tarnlink mtu=1420 store=active failed: netsh said no"},
      {nullptr, "metric=1", "10.66.0.2/32",
       "setting the tunnel metric: netsh interface ipv4 set interface Tarnlink metric=1 failed: netsh said no"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    // reset clears the previous row's driver failure; the netsh variable is set or cleared for
    // each row.
    if (c.fail_function) fake_.fail(c.fail_function, EINVAL);
    if (c.fail_netsh)
      ::setenv("TARNLINK_TEST_NETSH_FAIL", c.fail_netsh, 1);
    else
      ::unsetenv("TARNLINK_TEST_NETSH_FAIL");
    auto t = nt_configure(config("", "", c.address), "Tarnlink");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain(), c.expected_chain);
    EXPECT_EQ(fake_.open_adapters(), 0) << c.expected_chain;
    std::string ev = fake_.events();
    // The last six characters are the close line.
    EXPECT_EQ(ev.substr(ev.size() - 6), "close\n") << ev;
  }
}

// The endpoint is resolved before the adapter is created, so a resolution failure leaves an empty
// event log. A refused creation logs its attempt but no close, and no row reaches netsh.
TEST_F(NtBackend, FailuresBeforeTheAdapterLeaveNothing) {
  struct Case {
    std::string endpoint;
    const char* fail_function;
    std::string expected_prefix;
  } cases[] = {
      {"[::1]:51820", nullptr, "[::1]:51820 has no IPv4 address"},
      {"localhost", nullptr, "resolving localhost: invalid socket address: no port"},
      {"127.0.0.1:51820", "WireGuardCreateAdapter", "creating WireGuardNT adapter (run as Administrator): "},
  };
  for (const auto& c : cases) {
    fake_.reset();
    if (c.fail_function) fake_.fail(c.fail_function, EACCES);
    auto t = nt_configure(config("", "", "10.66.0.2/32", c.endpoint), "Tarnlink");
    ASSERT_FALSE(t);
    // rfind from position 0 checks whether the chain starts with the prefix.
    EXPECT_EQ(t.error().chain().rfind(c.expected_prefix, 0), 0u) << t.error().chain();
    EXPECT_EQ(fake_.events().find("close"), std::string::npos);
    if (!c.fail_function) {
      EXPECT_EQ(fake_.events(), "") << "nothing is created before the endpoint is resolved";
    }
  }
  EXPECT_TRUE(netsh_lines().empty());
}

TEST_F(NtBackend, StatisticsAndHandshakeAges) {
  auto t = nt_configure(config("", ""), "Tarnlink");
  ASSERT_TRUE(t) << t.error().chain();
  auto now = std::chrono::system_clock::now();

  // A handshake 30 s ago must give an age of at least 30 s; the one-hour bound allows for a slow
  // run.
  fake_.set_stats(1, 1234, 5678, filetime_of(now - std::chrono::seconds(30)));
  TunnelStats s = nt_stats(*t);
  EXPECT_EQ(s.tx_bytes, 1234u);
  EXPECT_EQ(s.rx_bytes, 5678u);
  ASSERT_TRUE(s.last_handshake);
  EXPECT_GE(*s.last_handshake, std::chrono::seconds(30));
  EXPECT_LT(*s.last_handshake, std::chrono::hours(1));

  // Many peers: the first buffer is too small and the read is retried.
  fake_.set_stats(20, 7, 8, filetime_of(now - std::chrono::seconds(5)));
  // With 20 peers the driver needs 80 + 136 * 20 = 2800 bytes. The totals 7 and 8 are the first
  // peer's counters, not sums over the peers, whose counters grow by 1000 per index.
  s = nt_stats(*t);
  EXPECT_EQ(s.tx_bytes, 7u);
  EXPECT_EQ(s.rx_bytes, 8u);
  EXPECT_TRUE(s.last_handshake);

  // A FILETIME of 0 and a time after now both read as no handshake.
  fake_.set_stats(1, 1, 2, 0);  // never
  EXPECT_FALSE(nt_stats(*t).last_handshake);
  fake_.set_stats(1, 1, 2, filetime_of(now + std::chrono::hours(1)));  // after the present
  EXPECT_FALSE(nt_stats(*t).last_handshake);

  // Zero peers and a failing read both give zero counters and no handshake, since nt_stats returns
  // plain stats rather than an error.
  for (bool failing : {false, true}) {
    fake_.set_stats(0, 99, 99, filetime_of(now));
    if (failing) fake_.fail("WireGuardGetConfiguration", EIO);
    s = nt_stats(*t);
    EXPECT_EQ(s.tx_bytes, 0u);
    EXPECT_EQ(s.rx_bytes, 0u);
    EXPECT_FALSE(s.last_handshake);
  }
  nt_down(std::move(*t));
}

// Stats come from the first peer: tx at peer offset 104, rx at 112 and the handshake FILETIME at
// 120.
TEST(NtStats, ReadsTheFirstPeer) {
  std::vector<uint8_t> bytes(80 + 136, 0);
  uint32_t one = 1;
  std::memcpy(&bytes[72], &one, 4);
  uint64_t tx = 10, rx = 20;
  std::memcpy(&bytes[80 + 104], &tx, 8);
  std::memcpy(&bytes[80 + 112], &rx, 8);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // 1'800'000'000 ticks of 100 ns make 180 s.
  uint64_t lh = filetime_of(now) - 1'800'000'000ull;  // 180 s earlier
  std::memcpy(&bytes[80 + 120], &lh, 8);
  auto s = read_nt_stats(bytes, now.time_since_epoch());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tx_bytes, 10u);
  EXPECT_EQ(s->rx_bytes, 20u);
  EXPECT_EQ(s->last_handshake, std::chrono::nanoseconds(std::chrono::seconds(180)));
  // A peer count without the peer's bytes is unreadable, and so is a cut
  // interface record; no peers at all is no traffic.
  EXPECT_FALSE(read_nt_stats(std::span<const uint8_t>(bytes.data(), 100), now.time_since_epoch()));
  EXPECT_FALSE(read_nt_stats(std::span<const uint8_t>(bytes.data(), 79), now.time_since_epoch()));
  // The peer count is now zero, so the 80 interface bytes alone read as no traffic.
  bytes[72] = 0;
  auto none = read_nt_stats(std::span<const uint8_t>(bytes.data(), 80), now.time_since_epoch());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->tx_bytes, 0u);
  EXPECT_FALSE(none->last_handshake);
}

TEST(NtStats, NonsensicalHandshakeTimesAreNoHandshake) {
  std::vector<uint8_t> bytes(80 + 136, 0);
  uint32_t one = 1;
  std::memcpy(&bytes[72], &one, 4);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const uint64_t now_ft = filetime_of(now);
  // Writes a handshake time into the peer and returns the age read back, or nullopt.
  auto age_at = [&](uint64_t lh) {
    std::memcpy(&bytes[80 + 120], &lh, 8);
    auto s = read_nt_stats(bytes, now.time_since_epoch());
    EXPECT_TRUE(s);
    return s ? s->last_handshake : std::nullopt;
  };
  EXPECT_EQ(age_at(0), std::nullopt);           // never
  EXPECT_EQ(age_at(now_ft + 1), std::nullopt);  // in the future
  // 1601-01-01 plus one tick: far more than the nanoseconds of an age can
  // hold. It must not wrap into a young, healthy-looking age.
  EXPECT_EQ(age_at(1), std::nullopt);
  // The oldest age that can be told is told exactly.
  const uint64_t max_ticks = uint64_t(std::chrono::nanoseconds::max().count()) / 100;
  EXPECT_EQ(age_at(now_ft - max_ticks), std::chrono::nanoseconds(int64_t(max_ticks * 100)));
  // One more tick would overflow the nanoseconds, so this reads as no handshake.
  EXPECT_EQ(age_at(now_ft - max_ticks - 1), std::nullopt);
}

}  // namespace
}  // namespace tarnlink::tunnel
