// The WireGuard engine against Debian's wireguard-go as a real peer.
//
// Two network namespaces joined by a veth pair (10.200.71.0/24). In "a",
// wireguard-go runs a TUN interface wgtl<pid> with address 10.200.72.1;
// in "b" this test owns a UDP socket and drives a tarnlink::wg::Session
// that claims 10.200.72.2. ICMP echo requests built by hand go through
// encapsulate; the kernel in "a" answers and the replies come back through
// decapsulate. Traffic only ever goes to addresses inside these namespaces.
// Needs root and `ip netns`; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wireguard_go.hpp"
#include "wgengine/engine.hpp"

namespace {

using namespace tarnlink::wg;
using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;
using tarnlink::testing::base64_key;
using tarnlink::testing::executable_exists;
using tarnlink::testing::icmp_echo;
using tarnlink::testing::is_echo_reply_to;
using tarnlink::testing::run;
using tarnlink::testing::spawn;
using tarnlink::testing::wait_bounded;

constexpr const char* kOuterA = "10.200.71.1";
constexpr const char* kOuterB = "10.200.71.2";
constexpr const char* kInnerA = "10.200.72.1";
constexpr const char* kInnerB = "10.200.72.2";
// kPortA is the listen port configure_peer gives wireguard-go in "a". kPortB is the port of our
// socket in "b", and wireguard-go is told it only when a persistent keepalive is asked for.
constexpr std::uint16_t kPortA = 51820;
constexpr std::uint16_t kPortB = 51821;

class WgEngineInterop : public ::testing::Test {
protected:
    // Every namespace, link and interface name carries the pid, so several test processes running
    // at once do not clash over names.
    std::string tag = std::to_string(::getpid());
    std::string ns_a = "tlwga" + tag, ns_b = "tlwgb" + tag;
    std::string veth_a = "tlva" + tag, veth_b = "tlvb" + tag;
    std::string wg_if = "wgtl" + tag;
    std::string dir;
    // These start as "nothing to undo" values, so TearDown only releases what SetUp actually got
    // before an assertion or skip ended it.
    pid_t wg_pid = -1;
    bool ns_created = false;
    int sock = -1;
    Key our_priv{}, our_pub{}, their_priv{}, their_pub{};

    void SetUp() override {
        // Each prerequisite that is missing skips the test instead of failing it, and this happens
        // before anything is created.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!executable_exists("/usr/bin/wireguard-go") || !executable_exists("/usr/bin/wg")) GTEST_SKIP() << "wireguard-go/wg missing";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        if (run({"ip", "netns", "list"}) != 0) GTEST_SKIP() << "ip netns unavailable";

        char tmpl[] = "/tmp/wgengine-interop-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        our_priv = x25519_generate();
        their_priv = x25519_generate();
        ASSERT_TRUE(x25519_public(our_priv, our_pub));
        ASSERT_TRUE(x25519_public(their_priv, their_pub));
        { std::ofstream(dir + "/key") << base64_key(their_priv) << "\n"; }
        ::chmod((dir + "/key").c_str(), 0600);

        // This is set before the first `ip netns add`, so a failure partway still makes TearDown
        // delete both namespaces. A delete of one that was never made just returns nonzero, and
        // that result is ignored.
        ns_created = true;
        ASSERT_EQ(run({"ip", "netns", "add", ns_a}), 0);
        ASSERT_EQ(run({"ip", "netns", "add", ns_b}), 0);
        ASSERT_EQ(run({"ip", "link", "add", veth_a, "netns", ns_a, "type", "veth", "peer", "name", veth_b,
                       "netns", ns_b}),
                  0);
        ASSERT_EQ(run({"ip", "-n", ns_a, "addr", "add", std::string(kOuterA) + "/24", "dev", veth_a}), 0);
        ASSERT_EQ(run({"ip", "-n", ns_b, "addr", "add", std::string(kOuterB) + "/24", "dev", veth_b}), 0);
        // Both veth ends and loopback in each namespace come up.
        for (const auto& [ns, dev] : {std::pair{ns_a, veth_a}, std::pair{ns_b, veth_b}, std::pair{ns_a, std::string("lo")},
                                      std::pair{ns_b, std::string("lo")}})
            ASSERT_EQ(run({"ip", "-n", ns, "link", "set", dev, "up"}), 0);

        // wireguard-go stays in the foreground (-f) inside "a", with its output in the log that
        // TearDown prints when the test has failed.
        wg_pid = spawn({"ip", "netns", "exec", ns_a, "wireguard-go", "-f", wg_if}, dir + "/wireguard-go.log");
        ASSERT_GT(wg_pid, 0);
        bool up = false;
        // The loop polls at most 100 × 50 ms = 5 s. It waits for both the control socket under
        // /var/run/wireguard and the link, before the link can be addressed and brought up.
        for (int i = 0; i < 100 && !up; ++i) {
            std::this_thread::sleep_for(50ms);
            up = ::access(("/var/run/wireguard/" + wg_if + ".sock").c_str(), F_OK) == 0 &&
                 run({"ip", "-n", ns_a, "link", "show", wg_if}) == 0;
        }
        ASSERT_TRUE(up) << "wireguard-go did not create " << wg_if;
        ASSERT_EQ(run({"ip", "-n", ns_a, "addr", "add", std::string(kInnerA) + "/24", "dev", wg_if}), 0);
        ASSERT_EQ(run({"ip", "-n", ns_a, "link", "set", wg_if, "up"}), 0);
        // The socket needs the wg interface already up in "a" only for the later traffic; it is
        // made last so that a failure here still leaves the process and namespaces for TearDown.
        sock = udp_socket_in(ns_b, kPortB);
        ASSERT_GE(sock, 0);
    }

    void TearDown() override {
        if (sock >= 0) ::close(sock);
        // SIGTERM, then a wait bounded to 5 s, so a stuck wireguard-go cannot hang the run.
        if (wg_pid > 0) {
            ::kill(wg_pid, SIGTERM);
            wait_bounded(wg_pid, 5s);
        }
        if (ns_created) {
            run({"ip", "netns", "del", ns_a});
            run({"ip", "netns", "del", ns_b});
        }
        if (!dir.empty()) {
            // The wireguard-go log is copied to stderr only for a failed test, before the
            // temporary folder is emptied.
            if (HasFailure()) {
                std::ifstream log(dir + "/wireguard-go.log");
                std::string line;
                while (std::getline(log, line)) std::fprintf(stderr, "wireguard-go: %s\n", line.c_str());
            }
            std::remove((dir + "/key").c_str());
            std::remove((dir + "/wireguard-go.log").c_str());
            std::remove((dir + "/wg.log").c_str());
            ::rmdir(dir.c_str());
        }
        ::unlink(("/var/run/wireguard/" + wg_if + ".sock").c_str());
    }

    // A UDP socket living in namespace `ns`, created on a helper thread that
    // switches namespace so that the test's own thread stays where it is.
    static int udp_socket_in(const std::string& ns, std::uint16_t port) {
        // The thread writes `result` through the reference, and it is read only after join. setns
        // moves only that helper thread into the namespace, so this thread keeps its own. Any
        // failure leaves -1.
        int result = -1;
        std::thread([&] {
            const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0) return;
            const bool switched = ::setns(nsfd, CLONE_NEWNET) == 0;
            ::close(nsfd);
            if (!switched) return;
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            ::inet_pton(AF_INET, kOuterB, &addr.sin_addr);
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(kPortA);
            ::inet_pton(AF_INET, kOuterA, &peer.sin_addr);
            // The bind address kOuterB exists only in "b", so this works only for ns_b. Connecting
            // to kOuterA:kPortA makes plain send/recv reach wireguard-go alone, and datagrams from
            // any other source are dropped by the kernel.
            if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
                result = s;
            else if (s >= 0)
                ::close(s);
        }).join();
        return result;
    }

    // Without a keepalive no endpoint is set, so wireguard-go can only learn ours from our
    // handshake initiation. With one it gets our endpoint and starts the handshake itself. The
    // return value is the exit code of `wg set`, with its output in wg.log.
    int configure_peer(std::optional<int> persistent_keepalive) {
        std::vector<std::string> cmd{"ip", "netns", "exec", ns_a, "wg", "set", wg_if, "listen-port",
                                     std::to_string(kPortA), "private-key", dir + "/key", "peer", base64_key(our_pub),
                                     "allowed-ips", std::string(kInnerB) + "/32"};
        if (persistent_keepalive) {
            cmd.insert(cmd.end(), {"endpoint", std::string(kOuterB) + ":" + std::to_string(kPortB),
                                   "persistent-keepalive", std::to_string(*persistent_keepalive)});
        }
        return run(cmd, dir + "/wg.log");
    }

    // This uses EXPECT instead of ASSERT because the helper returns a value. Callers assert that
    // the pointer is non-null.
    std::unique_ptr<Session> make_session() {
        SessionConfig c;
        c.static_private = our_priv;
        c.peer_public = their_pub;
        auto s = Session::create(c);
        EXPECT_TRUE(s.has_value());
        return s ? std::move(*s) : nullptr;
    }

    // The outcome must be a network write, and one send must take the whole datagram.
    void send(const Outcome& r) {
        ASSERT_TRUE(r && r->action == Action::WriteToNetwork);
        ASSERT_EQ(::send(sock, r->data.data(), r->data.size(), 0), static_cast<ssize_t>(r->data.size()));
    }

    // Sends a result and then everything the session has pending, as the
    // packet pump does.
    void send_all(Session& s, Outcome r, std::span<std::uint8_t> buf) {
        // Decapsulating an empty input asks the session for its next pending datagram, such as the
        // echo held back until the handshake completes. The loop ends at the first outcome that is
        // not a network write, and that outcome must be a success.
        while (r && r->action == Action::WriteToNetwork) {
            send(r);
            r = s.decapsulate({}, buf);
        }
        ASSERT_TRUE(r) << r.error().chain();
    }

    // Pumps datagrams and timers until a tunnel packet satisfying `want`
    // arrives or `limit` passes.
    template <typename Pred>
    bool pump_until(Session& s, std::chrono::milliseconds limit, Pred want) {
        // The 100 ms poll timeout makes update_timers run about every 100 ms even when nothing
        // arrives. Tunnel packets that `want` rejects go through send_all, which sends nothing for
        // them.
        std::array<std::uint8_t, kMaxDatagram> in{}, out{};
        const SteadyTime end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::recv(sock, in.data(), in.size(), 0);
                if (n > 0) {
                    Outcome r = s.decapsulate(std::span(in).first(static_cast<std::size_t>(n)), out);
                    if (r && r->action == Action::WriteToTunnelV4 && want(r->data)) return true;
                    send_all(s, r, out);
                }
            }
            send_all(s, s.update_timers(out), out);
        }
        return false;
    }
};

TEST_F(WgEngineInterop, WeInitiateAndPingThroughWireguardGo) {
    ASSERT_EQ(configure_peer(std::nullopt), 0);
    auto s = make_session();
    ASSERT_TRUE(s);
    std::array<std::uint8_t, kMaxDatagram> buf{};
    // The first echo is queued behind the handshake and released once it
    // completes; then a second one over the established session, full size.
    const Packet first = icmp_echo(kInnerB, kInnerA, 0x7a11, 1, 56);
    // The session has no keys yet, so encapsulate yields a 148-byte handshake initiation instead
    // of data.
    Outcome r = s->encapsulate(first, buf);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 148u);
    send_all(*s, r, buf);
    // The reply can only come once wireguard-go's 92-byte response has been decapsulated and the
    // queued first echo sent.
    ASSERT_TRUE(pump_until(*s, 10s, [&](auto p) { return is_echo_reply_to(p, first); }));

    const Packet second = icmp_echo(kInnerB, kInnerA, 0x7a11, 2, 1420 - 28);
    send_all(*s, s->encapsulate(second, buf), buf);
    ASSERT_TRUE(pump_until(*s, 10s, [&](auto p) { return is_echo_reply_to(p, second); }));
    const Stats st = s->stats();
    ASSERT_TRUE(st.since_last_handshake);
    // Both counters must equal the two inner packets exactly, since each reply is as long as its
    // request; the expectation requires that handshake messages add nothing.
    EXPECT_EQ(st.tx_bytes, first.size() + second.size());
    EXPECT_EQ(st.rx_bytes, first.size() + second.size());
}

// persistent-keepalive 1 makes wireguard-go start a handshake to our endpoint on its own within
// about a second.
TEST_F(WgEngineInterop, WireguardGoInitiatesAndWeRespond) {
    auto s = make_session();
    ASSERT_TRUE(s);
    // wireguard-go starts the handshake for its persistent keepalive; its
    // first keepalive confirms our responder keypair.
    ASSERT_EQ(configure_peer(1), 0);
    std::array<std::uint8_t, kMaxDatagram> in{}, out{};
    bool confirmed = false;
    const SteadyTime end = std::chrono::steady_clock::now() + 15s;
    while (!confirmed && std::chrono::steady_clock::now() < end) {
        pollfd p{sock, POLLIN, 0};
        // The loop polls for at most 15 s, 200 ms at a time.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(sock, in.data(), in.size(), 0);
        if (n <= 0) continue;
        Outcome r = s->decapsulate(std::span(in).first(static_cast<std::size_t>(n)), out);
        // A 148-byte datagram is wireguard-go's initiation, and the session must answer it with a
        // 92-byte response.
        if (n == 148) {
            ASSERT_TRUE(r) << r.error().chain();
            ASSERT_EQ(r->action, Action::WriteToNetwork);
            EXPECT_EQ(r->data.size(), 92u);
        }
        // A type-4 transport message that decapsulates to Done carries nothing for the tunnel: it
        // is the keepalive, and it proves that wireguard-go uses our responder keypair.
        if (in[0] == 4 && r && r->action == Action::Done) confirmed = true;
        send_all(*s, r, out);
    }
    ASSERT_TRUE(confirmed) << "no keepalive on the responder keypair";

    const Packet echo = icmp_echo(kInnerB, kInnerA, 0x7a12, 1, 100);
    Outcome r = s->encapsulate(echo, out);
    ASSERT_TRUE(r && r->action == Action::WriteToNetwork);
    // First byte 4 means transport data on the confirmed keypair, not a fresh initiation.
    ASSERT_EQ(r->data[0], 4) << "sent as data, no new handshake";
    send_all(*s, r, out);
    ASSERT_TRUE(pump_until(*s, 10s, [&](auto p) { return is_echo_reply_to(p, echo); }));
}

}  // namespace
