/*
 * Formats each identifier constant in wfp::ids with guid_text and compares it with its expected
 * text, then checks the session flag value and that layer_key and field_key return the very
 * constant they name.
 */
#include "platform/wfp_ids.hpp"

#include <gtest/gtest.h>

namespace tarnlink::platform::wfp::ids {
namespace {

// Printed back in textual form and compared with the values Windows uses.
TEST(WfpIds, MatchTheWindowsValues) {
  const std::pair<const Guid*, const char*> table[] = {
      {&kLayerAleAuthConnectV4, "c38d57d1-05a7-4c33-904f-7fbceee60e82"},
      {&kLayerAleAuthConnectV6, "4a72393b-319f-44bc-84c3-ba54dcb3b6b4"},
      {&kConditionIpRemoteAddress, "b235ae9a-1d64-49b8-a44c-5ff3d9095045"},
      {&kConditionIpRemotePort, "c35a604d-d22b-4e1a-91b4-68f674ee674b"},
      {&kConditionIpProtocol, "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7"},
      {&kConditionIpLocalInterface, "4cd62a49-59c3-4969-b7f3-bda5d32890a4"},
      {&kConditionAleAppId, "d78e1e87-8644-4ea5-9437-d809ecefc971"},
  };
  for (const auto& [guid, text] : table) EXPECT_EQ(guid_text(*guid), text);
  EXPECT_EQ(kSessionFlagDynamic, 0x00000001u);
  // Addresses are compared, not values, so the lookups must return references to the shared
  // constants rather than equal copies.
  EXPECT_EQ(&layer_key(Layer::AleAuthConnectV6), &kLayerAleAuthConnectV6);
  EXPECT_EQ(&field_key(Field::AleAppId), &kConditionAleAppId);
}

}  // namespace
}  // namespace tarnlink::platform::wfp::ids
