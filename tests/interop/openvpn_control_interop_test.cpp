// The control channel and its TLS against Debian's openvpn 2.6: a small
// test driver completes the reset and the TLS handshake with a real server,
// plain, with tls-auth and with tls-crypt, through a relay that drops and
// reorders a fifth of the datagrams each way. Needs root; skipped otherwise.
//
// With TARNLINK_CAPTURE=1 it prints the server's first reply with its key,
// which is how the captured fixtures of tests/openvpn were taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "openvpn/channel.hpp"
#include "openvpn/tls.hpp"
#include "openvpn_server_rig.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::openvpn {
namespace {

using namespace std::chrono_literals;
using tarnlink::testing::OpenVpnServerOptions;
using tarnlink::testing::OpenVpnServerRig;
using tarnlink::testing::OvpnWrap;

// Renders each byte as two lowercase hex digits, so the bytes 0x01 0xab 0xff give "01abff"; only
// the capture printout uses it.
std::string hex(Bytes b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Time since the steady clock's epoch, in the form the send-queue flush takes as its current time.
Duration now() { return std::chrono::steady_clock::now().time_since_epoch(); }

struct Outcome {
  std::string description;
  // Sum of the channel's four rejection counters at the end; the test expects zero even through
  // the lossy relay.
  std::uint64_t rejected = 0;
  // Counts every datagram received, including those that then fail to unwrap; it appears in the
  // timeout message.
  std::size_t datagrams_in = 0;
};

// Drives one negotiation up to the end of the TLS handshake (our last
// records acknowledged) over `sock`, which is connected to the server or
// the relay. Follows the order the session engine uses: unwrap, ACK,
// deliver in order, act, flush.
Result<Outcome> reset_and_handshake(int sock, const OpenVpnProfile& profile) {
  auto tls_config = TL_TRY_CTX(build_tls_client_config(profile), "preparing the control-channel TLS");
  auto channel_r = new_control_channel(profile.tls_wrap, profile.digest, ::time(nullptr));
  if (!channel_r) return fail(std::string(channel_r.error().text()));
  ControlChannel channel = std::move(*channel_r);
  // Empty until the server's hard reset is delivered; whether it is set decides if control
  // payloads are fed to TLS and if completion is checked.
  std::optional<TlsSession> tls;
  Outcome outcome;

  // Send results are not checked: a lost datagram is left to the channel to send again on a later
  // flush.
  auto send_all = [&](const std::vector<std::vector<std::uint8_t>>& datagrams) {
    for (const auto& d : datagrams) ::send(sock, d.data(), d.size(), 0);
  };
  // Puts whatever the send queue yields now on the wire; it runs on every pass of the loop,
  // including passes where nothing arrived.
  auto flush = [&]() -> Result<void> {
    auto out = flush_send_queue(channel, now());
    if (!out) return fail(std::string(out.error().text()));
    send_all(*out);
    return {};
  };
  // Moves pending TLS output into one P_CONTROL_V1 message with key id 0; nothing is queued when
  // TLS has nothing to send.
  auto queue_tls_output = [&]() -> Result<void> {
    const auto out = TL_TRY(drain_tls_output(*tls));
    if (!out.empty()) queue_control_message(channel, kControlV1, 0, out);
    return {};
  };

  // The channel is reset before anything is queued, so the client hard reset is the first message
  // of the session.
  reset_control_channel(channel, true, 0);
  queue_control_message(channel, kControlHardResetClientV2, 0, {});
  TL_TRY(flush());

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::uint8_t> buf(4096);
  while (std::chrono::steady_clock::now() < deadline) {
    // Sent is not enough: the queue must also have emptied, which ends the run only once the
    // server has acknowledged everything.
    if (tls && tls_handshake_complete(*tls) && channel.send_queue().empty()) {
      outcome.description = describe_tls_session(*tls);
      outcome.rejected = channel.rejected().authentication + channel.rejected().malformed +
                         channel.rejected().unknown_session + channel.rejected().crypto;
      return outcome;
    }
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
      // Errors and empty reads are not fatal; the loop carries on until the deadline.
      if (n <= 0) continue;
      ++outcome.datagrams_in;
      auto packet = unwrap_control_datagram(channel, Bytes(buf.data(), static_cast<std::size_t>(n)));
      // Datagrams the channel cannot unwrap are skipped here; the rejection counters summed at the
      // end are where they would show.
      if (!packet) continue;
      // A bare ACK is neither acknowledged nor delivered.
      if (packet->opcode != kAckV1) {
        // The ACK is built before delivery, so a datagram that delivers nothing new is still
        // acknowledged.
        if (auto ack = build_ack(channel, *packet)) send_all({*ack});
        // May yield several messages when a gap has just been filled, or none when this one came
        // early or twice.
        for (auto& delivered : deliver_in_order(channel, std::move(*packet))) {
          // Only the first server hard reset starts TLS; once tls is set, later ones fall through
          // and are ignored.
          if (delivered.opcode == kControlHardResetServerV2 && !tls) {
            if (std::getenv("TARNLINK_CAPTURE")) {
              std::printf("captured: client session %s\nkey %s\nreply %s\n", hex(channel.local_session_id()).c_str(),
                          profile.tls_wrap ? hex(profile.tls_wrap->second.key).c_str() : "",
                          hex(Bytes(buf.data(), static_cast<std::size_t>(n))).c_str());
            }
            // The server's session id is taken before any TLS record is queued.
            channel.accept_server_session(delivered.session_id);
            tls = TL_TRY(start_tls_session(tls_config));
            TL_TRY(queue_tls_output());
          } else if (delivered.opcode == kControlV1 && tls) {
            // Control messages that arrive before the server's hard reset are ignored, since tls
            // is not yet set.
            TL_TRY(feed_tls_records(*tls, delivered.payload));
            TL_TRY(queue_tls_output());
          }
        }
      }
    }
    // Runs on every pass, including when poll timed out, so queued messages keep going out.
    TL_TRY(flush());
  }
  // Whether the handshake finished and how many messages stayed queued help tell a silent server
  // from acknowledgements that never arrived.
  return fail(fmt::format("no TLS handshake within 30 s (handshake {}, {} datagrams in, {} queued)",
                          tls && tls_handshake_complete(*tls) ? "done" : "open", outcome.datagrams_in,
                          channel.send_queue().size()));
}

// One variant: the wrap kind, the auth digest (empty leaves openvpn's default) and whether traffic
// goes through the relay.
struct Case {
  const char* name;
  OvpnWrap wrap;
  const char* auth;
  bool through_relay;
};

class OpenVpnControlInterop : public ::testing::TestWithParam<Case> {};

TEST_P(OpenVpnControlInterop, ResetAndTlsHandshake) {
  const Case& c = GetParam();
  OpenVpnServerRig rig;
  TLK_START_OPENVPN_RIG(rig, "ctl", 241, 242, {.wrap = c.wrap, .auth = c.auth});
  const int sock = rig.client_socket(c.through_relay);
  ASSERT_GE(sock, 0);

  // The rig's own client profile, read as the client reads any profile.
  const std::string text = c.through_relay ? rig.client_profile("127.0.0.1", OpenVpnServerRig::kRelayPort)
                                           : rig.client_profile(rig.server_address(), OpenVpnServerRig::kPort);
  auto profile = parse_profile(text, std::nullopt);
  ASSERT_TRUE(profile.has_value()) << fmt::format("{:#}", profile.error());
  ASSERT_TRUE(check_required_options(*profile).has_value());
  // The parsed profile must carry a wrap key exactly when the server uses tls-auth or tls-crypt.
  ASSERT_EQ(profile->tls_wrap.has_value(), c.wrap != OvpnWrap::None);
  ASSERT_TRUE(profile->require_server_eku);

  // The socket is closed before any assertion, since a failing ASSERT returns from the test body.
  const auto outcome = reset_and_handshake(sock, *profile);
  ::close(sock);
  // The server's log is appended so a failure also shows openvpn's side.
  ASSERT_TRUE(outcome.has_value()) << fmt::format("{:#}", outcome.error()) << "\n" << rig.server_log();
  EXPECT_TRUE(outcome->description.starts_with("TLSv1.3 / ")) << outcome->description;
  EXPECT_EQ(outcome->rejected, 0u);
  // Only relayed variants have a relay; this checks that it really dropped and reordered datagrams
  // during the run.
  if (rig.relay()) {
    EXPECT_GT(rig.relay()->dropped(), 0u);
    EXPECT_GT(rig.relay()->reordered(), 0u);
  }
}

// The variant name becomes the test name's suffix, e.g.
// Variants/OpenVpnControlInterop.ResetAndTlsHandshake/tls_crypt_relay.
INSTANTIATE_TEST_SUITE_P(Variants, OpenVpnControlInterop,
                         ::testing::Values(Case{"plain", OvpnWrap::None, "", false},
                                           Case{"plain_relay", OvpnWrap::None, "", true},
                                           Case{"tls_auth_sha256_relay", OvpnWrap::TlsAuth, "SHA256", true},
                                           Case{"tls_auth_default_digest_relay", OvpnWrap::TlsAuth, "", true},
                                           Case{"tls_auth_sha512_relay", OvpnWrap::TlsAuth, "SHA512", true},
                                           Case{"tls_crypt_relay", OvpnWrap::TlsCrypt, "", true}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tarnlink::openvpn
