// The session engine's side of the control channel's TLS plaintext, as a
// server can write it once the handshake is done: the key-method-2 reply
// and the zero-terminated control messages after it (PUSH_REPLY with its
// continuations, AUTH_FAILED, RESTART, HALT, INFO, anything else).
//
// The whole input first goes to the reply reader on its own. Then the first
// byte sets up a session's negotiation: awaiting the server's reply or
// having asked for the push, with or without its options string sent, a
// first negotiation or a renegotiation. The rest comes as pieces, each
// handed to handle_control_plaintext as one TLS read would, until one
// fails as it would end the session. There is no TLS session behind it, so
// the PUSH_REQUEST that follows a complete reply fails; the reply is read
// and kept before that.
//
// Beyond not crashing: a reply takes exactly its fixed part and its options
// from the input; once the push was asked for, no complete message is left
// unread; a failure is one the engine gives for what a server sent, of the
// kind the message asks for; an accepted PUSH_REPLY leaves a live key and
// settings within their bounds.
#include <algorithm>
#include <chrono>
#include <memory>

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

// The fuzz target's way into a state only a server's messages reach
// otherwise; the session befriends this struct for tests.
namespace tarnlink::openvpn {
struct SessionTestAccess {
  static Session after_tls_handshake(Negotiation n) {
    Session s;
    s.clock_ = std::make_shared<FakeClock>();
    s.channel_.accept_server_session(SessionId{1, 2, 3, 4, 5, 6, 7, 8});
    s.send_options_ = n.send_options;
    s.negotiation_.emplace(std::move(n));
    return s;
  }
};
}  // namespace tarnlink::openvpn

namespace {

// A session as the engine has it when the TLS handshake is complete.
ovpn::Session session_for(uint8_t setup) {
  ovpn::Negotiation n;
  n.state = setup & 1 ? ovpn::NegotiationState::PushRequested : ovpn::NegotiationState::KeyExchangeSent;
  n.key_exchange_sent = true;
  n.send_options = (setup & 2) == 0;
  n.renegotiation = (setup & 4) != 0;
  n.key_id = n.renegotiation ? 1 : 0;
  if (n.state == ovpn::NegotiationState::PushRequested) {
    n.server_random1.emplace().fill(0x11);
    n.server_random2.emplace().fill(0x22);
  }
  return ovpn::SessionTestAccess::after_tls_handshake(std::move(n));
}

void check_failure(const ovpn::Session& s, const tarnlink::Error& e, bool had_randoms) {
  using K = ovpn::SessionError::Kind;
  const std::string chain = e.chain();
  if (const auto* se = ovpn::as_session_error(e)) {
    const auto& n = *s.negotiation();
    switch (se->kind) {
      case K::AuthFailed:
      case K::AuthFailedRetryable:
        FUZZ_CHECK((se->kind == K::AuthFailedRetryable) == (n.send_options && !n.renegotiation),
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
    FUZZ_CHECK(s.negotiation()->plaintext.size() > 128 * 1024, "control data refused within its bound");
    return;
  }
  // The PUSH_REQUEST after a reply, which needs the TLS session.
  FUZZ_CHECK(chain.find("PUSH_REQUEST without a TLS session") != std::string::npos, "an unexpected failure");
  FUZZ_CHECK(!had_randoms && s.negotiation()->server_random1 && s.negotiation()->server_random2,
             "a reply's PUSH_REQUEST without its randoms kept");
}

void check_established(const ovpn::Session& s) {
  FUZZ_CHECK(s.negotiation()->state == ovpn::NegotiationState::Established, "established without the negotiation");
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
  ovpn::Session s = session_for(in.byte());
  const bool asked_for_push = s.negotiation()->state == ovpn::NegotiationState::PushRequested;
  while (!in.empty()) {
    const bool had_randoms = s.negotiation()->server_random1.has_value();
    auto r = ovpn::handle_control_plaintext(s, in.piece());
    if (!r) {
      check_failure(s, r.error(), had_randoms);
      return 0;
    }
    const auto& buf = s.negotiation()->plaintext;
    if (asked_for_push)
      FUZZ_CHECK(std::find(buf.begin(), buf.end(), uint8_t{0}) == buf.end(), "a complete message left unread");
    if (s.established()) check_established(s);
  }
  return 0;
}
