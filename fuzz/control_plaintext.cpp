// The session engine's side of the control channel's TLS plaintext, as a
// server can write it once the handshake is done: the key-method-2 reply
// and the zero-terminated control messages after it (PUSH_REPLY with its
// continuations, AUTH_FAILED, RESTART, HALT, INFO, anything else).
//
// The whole input first goes to the reply reader on its own. Then the first
// byte sets up a session's negotiation: a first negotiation awaiting the
// server's reply or having asked for the push, or a renegotiation awaiting
// the reply, with or without its options string sent. The rest comes as
// pieces, each handed to handle_control_plaintext as one TLS read would,
// until one fails as it would end the session. There is no TLS session
// behind it, so the PUSH_REQUEST that follows a complete reply fails; the
// reply is read and kept before that.
//
// Beyond not crashing: a reply takes exactly its fixed part and its options
// from the input; once the push was asked for, no complete message is left
// unread; a failure is one the engine gives for what a server sent, of the
// kind the message asks for; an accepted PUSH_REPLY leaves a live key and
// settings within their bounds.
#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "../tests/openvpn/session_access.hpp"
#include "base/clock.hpp"
#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "openvpn/session.hpp"

namespace ovpn = tarnlink::openvpn;
using tarnlink::Bytes;

namespace {

void check_reply_reader(Bytes input) {
  const auto reply = ovpn::parse_key_method2_reply(input);
  if (!reply) return;
  FUZZ_CHECK(ovpn::begins_as_key_method2_reply(input), "a reply read from text");
  FUZZ_CHECK(reply->size >= 71 && reply->size <= input.size(), "a reply past the input");
  const size_t options_len = size_t(input[69]) << 8 | input[70];
  FUZZ_CHECK(reply->size == 71 + options_len, "a reply of another length than it says");
  FUZZ_CHECK(std::equal(reply->random1.begin(), reply->random1.end(), input.begin() + 5) &&
                 std::equal(reply->random2.begin(), reply->random2.end(), input.begin() + 37),
             "randoms not read in place");
  FUZZ_CHECK(reply->options.empty() || reply->options.back() != '\0', "trailing zeros kept in the options");
}

}  // namespace

namespace {

using Access = ovpn::SessionTestAccess;

// The trust anchor of the sessions' TLS configuration; no TLS session is
// ever started.
constexpr std::string_view kCa = R"(-----BEGIN CERTIFICATE-----
MIIBjTCCATOgAwIBAgIUbE7EWA6qRkRQGW1rkzc58lUkTC8wCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQdGFybmxpbmstdGVzdC1jYTAgFw0yNjEyMTMwMTEwNTRaGA8y
MTI2MTExOTAxMTA1NFowGzEZMBcGA1UEAwwQdGFybmxpbmstdGVzdC1jYTBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABK9V8cNs2zMSKtkjp8W+2dLtXJdBoLBRuHim
XIkBQGZRJwnGf8+jX6AMs3+KrX2G5WBOviWxQfKg+EpdLfglmXSjUzBRMB0GA1Ud
DgQWBBS9379ve6J7B+Y1chvXZyYAciWxlTAfBgNVHSMEGDAWgBS9379ve6J7B+Y1
chvXZyYAciWxlTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIFBJ
327L2uJ+F46CDwK/ba/vFBk2tRjahFvX2zz91AbWAiEAktiDUgkO8Hb/7DaGT22M
kDTIm6Wq08G4Os8mUu6ehN0=
-----END CERTIFICATE-----
)";

ovpn::Session make_session(bool send_options) {
  ovpn::OpenVpnProfile profile;
  profile.ca = std::string(kCa);
  auto s = ovpn::create_session(std::move(profile), 1420, send_options, std::make_shared<tarnlink::FakeClock>());
  FUZZ_CHECK(s.has_value(), "no session for the fuzz target");
  return std::move(*s);
}

// A session as the engine has it when the TLS handshake is complete. The
// sessions (one with the options string, one without) are made once; every
// input starts a first negotiation on one afresh, which drops the keys, the
// options and the negotiation the input before left.
ovpn::Session& session_for(uint8_t setup) {
  static ovpn::Session with_options = make_session(true);
  static ovpn::Session without_options = make_session(false);
  ovpn::Session& s = setup & 2 ? without_options : with_options;
  FUZZ_CHECK(ovpn::start_negotiation(s).has_value(), "no first negotiation");
  if (setup & 4) {
    FUZZ_CHECK(Access::establish(s, ovpn::NegotiatedSettings{}), "not established");
    FUZZ_CHECK(ovpn::start_renegotiation(s, false, 0).has_value(), "no renegotiation");
    FUZZ_CHECK(Access::key_exchange_sent(s), "no key exchange in the renegotiation");
  } else {
    FUZZ_CHECK(Access::key_exchange_sent(s), "no key exchange");
    if (setup & 1) {
      std::array<uint8_t, 32> random1, random2;
      random1.fill(0x11);
      random2.fill(0x22);
      FUZZ_CHECK(Access::reply_taken(s, random1, random2), "no reply taken");
    }
  }
  return s;
}

void check_failure(const ovpn::Session& s, const tarnlink::Error& e, bool had_randoms) {
  using K = ovpn::SessionError::Kind;
  const std::string chain = e.chain();
  if (const auto* se = ovpn::as_session_error(e)) {
    const auto& n = *s.negotiation();
    switch (se->kind) {
      case K::AuthFailed:
      case K::AuthFailedRetryable:
        FUZZ_CHECK((se->kind == K::AuthFailedRetryable) == (n.send_options() && !n.renegotiation()),
                   "AUTH_FAILED retryable only for a first negotiation with options");
        return;
      case K::ServerShutdown:
        FUZZ_CHECK(se->message.starts_with("RESTART") || se->message.starts_with("HALT"),
                   "a shutdown from another message");
        return;
      case K::NoRouting:
        return;
      default:
        FUZZ_CHECK(false, "a session error no control message gives");
    }
  }
  if (chain.find("cannot parse PUSH_REPLY") != std::string::npos) return;
  // The bounds on what a server can make the client hold.
  if (chain.find("PUSH_REPLY, with its continuations, is longer than") != std::string::npos) return;
  if (chain.find("bytes of control data without ending a message") != std::string::npos) {
    FUZZ_CHECK(s.negotiation()->plaintext().size() > 128 * 1024, "control data refused within its bound");
    return;
  }
  // The PUSH_REQUEST after a reply, which needs the TLS session.
  FUZZ_CHECK(chain.find("PUSH_REQUEST without a TLS session") != std::string::npos, "an unexpected failure");
  FUZZ_CHECK(!had_randoms && s.negotiation()->server_random1() && s.negotiation()->server_random2(),
             "a reply's PUSH_REQUEST without its randoms kept");
}

void check_established(const ovpn::Session& s) {
  FUZZ_CHECK(s.negotiation()->state() == ovpn::NegotiationState::Established, "established without the negotiation");
  FUZZ_CHECK(s.key(s.live_key_id()) && s.settings().has_value(), "established without a key or settings");
  FUZZ_CHECK(s.settings()->mtu >= 1280 && s.settings()->mtu <= 1500, "an MTU out of bounds");
  FUZZ_CHECK(s.pushed() && (s.pushed()->ipv4 || s.pushed()->ipv6), "established without a pushed address");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_reply_reader(Bytes(data, size));
  tarnlink::fuzz::Parts in(data, size);
  ovpn::Session& s = session_for(in.byte());
  const bool asked_for_push = s.negotiation()->state() == ovpn::NegotiationState::PushRequested;
  // A renegotiation's session is established from the start, under the
  // key before it; no PUSH_REPLY completes it.
  const bool renegotiation = s.negotiation()->renegotiation();
  while (!in.empty()) {
    const bool had_randoms = s.negotiation()->server_random1().has_value();
    auto r = ovpn::handle_control_plaintext(s, in.piece());
    if (!r) {
      check_failure(s, r.error(), had_randoms);
      return 0;
    }
    const Bytes buf = s.negotiation()->plaintext();
    if (asked_for_push)
      FUZZ_CHECK(std::find(buf.begin(), buf.end(), uint8_t{0}) == buf.end(), "a complete message left unread");
    if (renegotiation)
      FUZZ_CHECK(s.negotiation()->state() == ovpn::NegotiationState::KeyExchangeSent && s.live_key_id() == 0,
                 "a renegotiation completed without its reply");
    else if (s.established())
      check_established(s);
  }
  return 0;
}
