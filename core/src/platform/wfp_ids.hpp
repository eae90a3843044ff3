// The identifiers of the Windows Filtering Platform that the kill switch
// uses and that mingw-w64 does not define: layer and condition keys and the
// session flag. A GUID is kept as its 16 bytes in textual order
// (aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee).
//
// Constants; nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/wfp.hpp"

namespace tarnlink::platform::wfp::ids {

constexpr Guid make_guid(uint32_t a, uint16_t b, uint16_t c, std::array<uint8_t, 8> d) {
  return Guid{static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
              static_cast<uint8_t>(a),       static_cast<uint8_t>(b >> 8),  static_cast<uint8_t>(b),
              static_cast<uint8_t>(c >> 8),  static_cast<uint8_t>(c),       d[0],
              d[1],                          d[2],                          d[3],
              d[4],                          d[5],                          d[6],
              d[7]};
}

inline constexpr Guid kLayerAleAuthConnectV4 =
    make_guid(0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82});
inline constexpr Guid kLayerAleAuthConnectV6 =
    make_guid(0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4});
inline constexpr Guid kConditionIpRemoteAddress =
    make_guid(0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45});
inline constexpr Guid kConditionIpRemotePort =
    make_guid(0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b});
inline constexpr Guid kConditionIpProtocol =
    make_guid(0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7});
inline constexpr Guid kConditionIpLocalInterface =
    make_guid(0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4});
inline constexpr Guid kConditionAleAppId =
    make_guid(0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71});

inline constexpr uint32_t kSessionFlagDynamic = 0x00000001;

// The key of a layer or a condition's field.
constexpr const Guid& layer_key(Layer l) {
  return l == Layer::AleAuthConnectV4 ? kLayerAleAuthConnectV4 : kLayerAleAuthConnectV6;
}
constexpr const Guid& field_key(Field f) {
  switch (f) {
    case Field::IpRemoteAddress: return kConditionIpRemoteAddress;
    case Field::IpRemotePort: return kConditionIpRemotePort;
    case Field::IpProtocol: return kConditionIpProtocol;
    case Field::AleAppId: return kConditionAleAppId;
    case Field::IpLocalInterface: return kConditionIpLocalInterface;
  }
  return kConditionIpRemoteAddress;
}

// Lower-case textual form, without braces.
std::string guid_text(const Guid& g);

}  // namespace tarnlink::platform::wfp::ids
