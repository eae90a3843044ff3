// The kill switch's filters through the Windows Filtering Platform
// management API (fwpuclnt.dll).
#include "platform/wfp.hpp"

#include <memory>

#include "platform/wfp_ids.hpp"
#include "platform/win32.hpp"

#include <fwpmu.h>

namespace tarnlink::platform::wfp {

namespace {

// Rebuilds the Windows GUID layout from textual-order bytes: the first four big-endian into Data1,
// the next two pairs into Data2 and Data3, the last eight copied as they are. Example: bytes c3 8d
// 57 d1 give Data1 0xc38d57d1.
GUID to_guid(const Guid& g) {
  GUID out{};
  out.Data1 = (uint32_t(g[0]) << 24) | (uint32_t(g[1]) << 16) | (uint32_t(g[2]) << 8) | g[3];
  out.Data2 = static_cast<uint16_t>((g[4] << 8) | g[5]);
  out.Data3 = static_cast<uint16_t>((g[6] << 8) | g[7]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = g[8 + i];
  return out;
}

HANDLE engine(uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Turns a management-API status into a Result carrying the Windows code and its text.
Result<void> check(DWORD rc) {
  if (rc != ERROR_SUCCESS) return win::fail_win(rc);
  return {};
}

}  // namespace

Result<Engine> Engine::open_dynamic() {
  FWPM_SESSION0 session{};
  // Objects added through a dynamic session are removed when its handle is closed.
  session.flags = ids::kSessionFlagDynamic;
  HANDLE h = nullptr;
  TL_TRY(check(::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session, &h)));
  return Engine(reinterpret_cast<uintptr_t>(h));
}

Result<void> Engine::begin_transaction() { return check(::FwpmTransactionBegin0(engine(handle_), 0)); }

Result<void> Engine::add_sublayer(const SubLayer& sublayer) {
  std::wstring name = win::widen(sublayer.name);
  std::wstring description = win::widen(sublayer.description);
  FWPM_SUBLAYER0 s{};
  s.subLayerKey = to_guid(sublayer.key);
  s.displayData.name = name.data();
  // An empty description is passed as none rather than as an empty string.
  s.displayData.description = description.empty() ? nullptr : description.data();
  // The flags are narrowed to 16 bits, so any higher bits are dropped.
  s.flags = static_cast<UINT16>(sublayer.flags);
  s.weight = sublayer.weight;
  return check(::FwpmSubLayerAdd0(engine(handle_), &s, nullptr));
}

Result<uint64_t> Engine::add_filter(const Filter& filter) {
  // The condition values point into these, which live until the call ends.
  std::vector<FWPM_FILTER_CONDITION0> conditions(filter.conditions.size());
  // Each value that WFP takes by pointer gets its own heap slot, so the pointers stay valid while
  // these vectors grow for later conditions.
  std::vector<std::unique_ptr<FWP_V4_ADDR_AND_MASK>> v4;
  std::vector<std::unique_ptr<FWP_V6_ADDR_AND_MASK>> v6;
  std::vector<std::unique_ptr<FWP_BYTE_BLOB>> blobs;
  std::vector<std::unique_ptr<UINT64>> u64s;
  for (size_t i = 0; i < filter.conditions.size(); ++i) {
    const Condition& c = filter.conditions[i];
    FWPM_FILTER_CONDITION0& out = conditions[i];
    out.fieldKey = to_guid(ids::field_key(c.field));
    out.matchType = FWP_MATCH_EQUAL;
    if (auto* a = std::get_if<V4AddrMask>(&c.value)) {
      auto& m = v4.emplace_back(std::make_unique<FWP_V4_ADDR_AND_MASK>());
      m->addr = a->addr;
      m->mask = a->mask;
      out.conditionValue.type = FWP_V4_ADDR_MASK;
      out.conditionValue.v4AddrMask = m.get();
    } else if (auto* a6 = std::get_if<V6AddrMask>(&c.value)) {
      auto& m = v6.emplace_back(std::make_unique<FWP_V6_ADDR_AND_MASK>());
      std::copy(a6->addr.begin(), a6->addr.end(), m->addr);
      m->prefixLength = a6->prefix_len;
      out.conditionValue.type = FWP_V6_ADDR_MASK;
      out.conditionValue.v6AddrMask = m.get();
    } else if (auto* port = std::get_if<uint16_t>(&c.value)) {
      // Ports and protocols are stored in the value union itself and need no extra slot.
      out.conditionValue.type = FWP_UINT16;
      out.conditionValue.uint16 = *port;
    } else if (auto* proto = std::get_if<uint8_t>(&c.value)) {
      out.conditionValue.type = FWP_UINT8;
      out.conditionValue.uint8 = *proto;
    } else if (auto* app = std::get_if<AppId>(&c.value)) {
      auto& b = blobs.emplace_back(std::make_unique<FWP_BYTE_BLOB>());
      b->size = static_cast<UINT32>(app->size());
      // The blob points straight into the filter's AppId, which lives through the call; the cast
      // only satisfies the non-const field.
      b->data = const_cast<UINT8*>(app->data());
      out.conditionValue.type = FWP_BYTE_BLOB_TYPE;
      out.conditionValue.byteBlob = b.get();
    } else if (auto* luid = std::get_if<uint64_t>(&c.value)) {
      // A 64-bit value is held in the union by pointer, so the LUID needs a slot as well.
      auto& v = u64s.emplace_back(std::make_unique<UINT64>(*luid));
      out.conditionValue.type = FWP_UINT64;
      out.conditionValue.uint64 = v.get();
    }
  }
  std::wstring name = win::widen(filter.name);
  // The weight is also taken by pointer, so it is kept in a local until the add returns.
  UINT64 weight = filter.weight;
  FWPM_FILTER0 f{};
  f.displayData.name = name.data();
  f.layerKey = to_guid(ids::layer_key(filter.layer));
  f.subLayerKey = to_guid(filter.sublayer);
  f.weight.type = FWP_UINT64;
  f.weight.uint64 = &weight;
  f.numFilterConditions = static_cast<UINT32>(conditions.size());
  // An empty condition list is passed as a null array.
  f.filterCondition = conditions.empty() ? nullptr : conditions.data();
  // The cast relies on Action's values being the FWP action-type codes.
  f.action.type = static_cast<FWP_ACTION_TYPE>(filter.action);
  UINT64 id = 0;
  // The zeroed filterKey lets WFP generate the key; the null argument is the security descriptor,
  // and the runtime id comes back in `id`.
  TL_TRY(check(::FwpmFilterAdd0(engine(handle_), &f, nullptr, &id)));
  return static_cast<uint64_t>(id);
}

Result<void> Engine::commit_transaction() {
  DWORD rc = ::FwpmTransactionCommit0(engine(handle_));
  if (rc != ERROR_SUCCESS) {
    ::FwpmTransactionAbort0(engine(handle_));
    return win::fail_win(rc);
  }
  return {};
}

void Engine::abort_transaction() {
  // The abort's own status is not checked.
  if (handle_ != 0) ::FwpmTransactionAbort0(engine(handle_));
}

void Engine::close() {
  // Zeroing the handle makes a second close a no-op.
  if (handle_ != 0) ::FwpmEngineClose0(engine(handle_));
  handle_ = 0;
}

Result<AppId> app_id_from_file_name(const std::filesystem::path& path) {
  FWP_BYTE_BLOB* blob = nullptr;
  TL_TRY(check(::FwpmGetAppIdFromFileName0(path.c_str(), &blob)));
  // The bytes are copied out before the blob that WFP allocated is freed.
  AppId out(blob->data, blob->data + blob->size);
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  return out;
}

}  // namespace tarnlink::platform::wfp
