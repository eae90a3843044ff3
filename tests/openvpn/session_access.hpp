// Test-only access to a session's state, for the states only a server's
// messages reach otherwise (a negotiation halfway, a key near the end of
// its packet ids). The session befriends this struct; nothing but tests
// defines it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "openvpn/dataplane_access.hpp"
#include "openvpn/session.hpp"

namespace tarnlink::openvpn {

struct SessionTestAccess {
  static ControlChannel& channel(Session& s) { return s.channel_; }
  static std::optional<Negotiation>& negotiation(Session& s) { return s.negotiation_; }
  static DataChannel& key(Session& s, std::uint8_t key_id) { return *s.keys_.at(key_id); }
  static void install_key(Session& s, DataChannel key) { s.install_key(std::move(key)); }
  static void move_outbound_to_live(Session& s) { s.move_outbound_to_live(); }
  // As a completed first negotiation leaves it, but without a key.
  static void establish(Session& s, NegotiatedSettings settings) {
    s.established_ = true;
    s.settings_ = std::move(settings);
  }
  // Releases the negotiation and what it put into effect.
  static void release_connection(Session& s) {
    s.negotiation_.reset();
    s.pushed_.reset();
    s.settings_.reset();
  }
};

}  // namespace tarnlink::openvpn
