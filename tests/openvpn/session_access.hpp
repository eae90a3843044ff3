// Test-only ways into the few session states that only a server's messages
// reach otherwise: a negotiation halfway, a session established with given
// settings, a live key near the end of its packet ids, keys installed under
// any sequence of key ids. Each leaves the session as the engine would,
// within the rules session.hpp writes down; one more only looks at what a
// buffer of the session keeps. The session befriends this struct; only
// this header defines it, and only tests and fuzz targets include it.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "dataplane_access.hpp"
#include "openvpn/session.hpp"

namespace tarnlink::openvpn {

struct SessionTestAccess {
  // The server's session id in the states made here.
  static constexpr SessionId kServerSession{1, 2, 3, 4, 5, 6, 7, 8};

  // The negotiation that start_negotiation or start_renegotiation began,
  // once the server's reset is in (a first negotiation's server session is
  // kServerSession), its TLS handshake is done and the client's
  // key-method-2 message is out. No TLS session stands behind it: what
  // would write into TLS fails. False unless the negotiation in flight
  // awaits the server's reset.
  static bool key_exchange_sent(Session& s) {
    if (!s.negotiation_ || s.negotiation_->state() != NegotiationState::AwaitingReset) return false;
    if (!s.channel_.remote_session_id()) s.channel_.accept_server_session(kServerSession);
    s.negotiation_->key_exchange_written();
    return true;
  }

  // Then the server's reply taken, with these randoms, and the first
  // PUSH_REQUEST sent: a first negotiation awaiting the PUSH_REPLY. False
  // unless a first negotiation has sent its key-method-2 message (a
  // renegotiation completes as soon as its reply is in).
  static bool reply_taken(Session& s, const std::array<std::uint8_t, 32>& random1,
                          const std::array<std::uint8_t, 32>& random2) {
    if (!s.negotiation_ || s.negotiation_->renegotiation() ||
        s.negotiation_->state() != NegotiationState::KeyExchangeSent)
      return false;
    s.negotiation_->take_reply(random1, random2, s.now());
    s.negotiation_->push_request_sent(s.now());
    return true;
  }

  // As a completed first negotiation leaves a session: `settings` in
  // effect, their options pushed, their key live under key id 0 and the
  // server's session kServerSession. False once the session is established.
  static bool establish(Session& s, NegotiatedSettings settings) {
    if (s.established_) return false;
    if (!s.channel_.remote_session_id()) s.channel_.accept_server_session(kServerSession);
    Negotiation n(0, false, s.send_options_, std::nullopt, s.now());
    n.key_exchange_written();
    n.take_reply({}, {}, s.now());
    n.push_request_sent(s.now());
    n.complete();
    s.negotiation_.emplace(std::move(n));
    s.pushed_ = settings.options;
    s.put_into_effect(new_data_channel(0, settings.cipher, s.profile_.digest.value_or(Digest::Sha1), KeyBlock{},
                                       settings.peer_id, settings.framing, settings.compression, settings.mtu),
                      std::move(settings));
    return true;
  }

  // The live key once it has sealed `last_packet_id` packets. False before
  // establishment.
  static bool live_key_sealed(Session& s, std::uint32_t last_packet_id) {
    if (!s.established_) return false;
    DataChannelTestAccess::set_last_packet_id(*s.keys_.at(s.live_key_id_), last_packet_id);
    return true;
  }

  // The key-set rule under any sequence of key ids: puts `key` into effect
  // as a completed negotiation under its key id does, with the settings in
  // effect (empty ones at first).
  static void install_key(Session& s, DataChannel key) {
    NegotiatedSettings settings = s.settings_ ? *s.settings_ : NegotiatedSettings{};
    s.put_into_effect(std::move(key), std::move(settings));
  }
  // As the server's first authenticated data packet under the live key does.
  static void move_outbound_to_live(Session& s) { s.move_outbound_to_live(); }

  // All the storage of the negotiation's control plaintext buffer, the
  // spare room beyond the bytes it holds included; empty without one.
  static Bytes plaintext_storage(const Session& s) {
    if (!s.negotiation_) return {};
    const crypto::SecretBytes& b = s.negotiation_->plaintext_;
    return Bytes(b.data(), b.capacity());
  }
};

}  // namespace tarnlink::openvpn
