// The TUN device over the Wintun driver library (wintun.dll beside the
// executable): a layer-3 adapter with a packet session whose receive and
// send rings are used in place.
#include "platform/tun.hpp"

#include "platform/dynlib.hpp"
#include "platform/system.hpp"
#include "platform/win32.hpp"

#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace tarnlink::platform {

namespace {

// The library's exported functions, declared from its documentation.
using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle, NET_LUID*);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle, const BYTE*);

struct Wintun {
  std::shared_ptr<DynamicLibrary> lib;
  CreateAdapterFn create_adapter;
  CloseAdapterFn close_adapter;
  GetAdapterLuidFn get_adapter_luid;
  StartSessionFn start_session;
  EndSessionFn end_session;
  GetReadWaitEventFn get_read_wait_event;
  ReceivePacketFn receive_packet;
  ReleaseReceivePacketFn release_receive_packet;
  AllocateSendPacketFn allocate_send_packet;
  SendPacketFn send_packet;

  static Result<Wintun> load(const std::filesystem::path& path) {
    Wintun w;
    w.lib = TL_TRY(DynamicLibrary::load(path));
    w.create_adapter = TL_TRY(w.lib->function<CreateAdapterFn>("WintunCreateAdapter"));
    w.close_adapter = TL_TRY(w.lib->function<CloseAdapterFn>("WintunCloseAdapter"));
    w.get_adapter_luid = TL_TRY(w.lib->function<GetAdapterLuidFn>("WintunGetAdapterLUID"));
    w.start_session = TL_TRY(w.lib->function<StartSessionFn>("WintunStartSession"));
    w.end_session = TL_TRY(w.lib->function<EndSessionFn>("WintunEndSession"));
    w.get_read_wait_event = TL_TRY(w.lib->function<GetReadWaitEventFn>("WintunGetReadWaitEvent"));
    w.receive_packet = TL_TRY(w.lib->function<ReceivePacketFn>("WintunReceivePacket"));
    w.release_receive_packet = TL_TRY(w.lib->function<ReleaseReceivePacketFn>("WintunReleaseReceivePacket"));
    w.allocate_send_packet = TL_TRY(w.lib->function<AllocateSendPacketFn>("WintunAllocateSendPacket"));
    w.send_packet = TL_TRY(w.lib->function<SendPacketFn>("WintunSendPacket"));
    return w;
  }
};

Error interrupted_error() {
  return Error::os(std::make_error_code(std::errc::interrupted), "interrupted");
}

// MTU and metric (automatic metric off) for one address family. An
// adapter without IPv6 (turned off on the machine) is fine.
Result<void> set_interface_params(NET_LUID luid, ADDRESS_FAMILY family, const TunSettings& s) {
  MIB_IPINTERFACE_ROW row;
  ::InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  // The row is read first so that every field not changed below is written back as the system
  // already has it.
  DWORD rc = ::GetIpInterfaceEntry(&row);
  // With IPv6 turned off on the machine no IPv6 row exists for the adapter, so that family is
  // skipped rather than failed.
  if (rc == ERROR_NOT_FOUND && family == AF_INET6) return {};
  if (rc != NO_ERROR) return fail(win::error(rc).context("reading the interface settings"));
  row.NlMtu = s.mtu;
  // With the automatic metric on, the system chooses the metric itself, so it is switched off for
  // s.metric to hold.
  row.UseAutomaticMetric = FALSE;
  row.Metric = s.metric;
  // For IPv4 the site prefix length, a field that concerns IPv6, is set to 0 before the whole row
  // is written back.
  if (family == AF_INET) row.SitePrefixLength = 0;
  rc = ::SetIpInterfaceEntry(&row);
  if (rc != NO_ERROR) return fail(win::error(rc).context("setting the MTU and metric"));
  return {};
}

// Adds only the one IPv4 address from the settings, with its on-link prefix length; no IPv6
// address is given.
Result<void> add_address(NET_LUID luid, const TunSettings& s) {
  MIB_UNICASTIPADDRESS_ROW row;
  ::InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = luid;
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = htonl(s.address.to_u32());
  row.OnLinkPrefixLength = s.prefix_len;
  // Marked preferred at once, so the address is usable without waiting out duplicate-address
  // detection.
  row.DadState = IpDadStatePreferred;
  DWORD rc = ::CreateUnicastIpAddressEntry(&row);
  // An address that already exists on the interface counts as success, so configuring an adapter
  // that kept its address does not fail.
  if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) return fail(win::error(rc).context("setting the address"));
  return {};
}

}  // namespace

// Answers the executable's directory with wintun.dll appended; whether a file is really there is
// for tun_runtime_present to check.
Result<std::filesystem::path> tun_runtime_path() {
  auto exe = TL_TRY(executable_path());
  return exe.parent_path() / L"wintun.dll";
}

// A missing path, an attribute read that fails and a directory of that name all answer false.
bool tun_runtime_present(const std::filesystem::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// -1 marks an object that owns no handle.
InterruptEvent::~InterruptEvent() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::shared_ptr<InterruptEvent>> InterruptEvent::create() {
  // Manual-reset (TRUE) and unsignalled at first (FALSE): once set, the event stays signalled, so
  // every wait on it after the signal returns at once.
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return win::fail_last();
  return std::shared_ptr<InterruptEvent>(new InterruptEvent(reinterpret_cast<intptr_t>(h)));
}

Result<void> InterruptEvent::signal() {
  // The flag is stored before SetEvent, so a receive loop that checks it before reading sees the
  // interrupt even if it never waits; a failing SetEvent still leaves the flag set.
  signalled_.store(true, std::memory_order_release);
  if (!::SetEvent(reinterpret_cast<HANDLE>(handle_))) return win::fail_last();
  return {};
}

// Handles start null and are filled in turn by create, so a State dropped halfway through create
// ends only what was made, the session before the adapter it runs on.
struct TunDevice::State {
  Wintun wintun;
  AdapterHandle adapter = nullptr;
  SessionHandle session = nullptr;
  // Taken from the session; State does not close it.
  HANDLE read_event = nullptr;
  NET_LUID luid{};
  ~State() {
    if (session != nullptr) wintun.end_session(session);
    if (adapter != nullptr) wintun.close_adapter(adapter);
  }
};

TunDevice::TunDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}

TunDevice::~TunDevice() = default;

Result<std::unique_ptr<TunDevice>> TunDevice::create(const TunSettings& settings) {
  // Steps run in a fixed order: load the library, create the adapter, read its LUID, set MTU and
  // metric for IPv4 then IPv6, add the address, then start the session and take its read event.
  // Any failure returns early and the State destructor closes what was opened.
  auto state = std::make_unique<State>();
  state->wintun = TL_TRY_CTX(Wintun::load(settings.runtime), "loading the Wintun library");
  Wintun& w = state->wintun;
  std::wstring name = win::widen(settings.name);
  // A null GUID leaves the choice of the adapter's GUID to the library.
  state->adapter = w.create_adapter(name.c_str(), L"Tarnlink", nullptr);
  if (state->adapter == nullptr) return fail(last_call_error());
  w.get_adapter_luid(state->adapter, &state->luid);
  TL_TRY(set_interface_params(state->luid, AF_INET, settings));
  TL_TRY(set_interface_params(state->luid, AF_INET6, settings));
  TL_TRY(add_address(state->luid, settings));
  // settings.ring_capacity is handed to the library unchanged as the session's ring capacity.
  state->session = w.start_session(state->adapter, settings.ring_capacity);
  if (state->session == nullptr) return fail(last_call_error().context("starting the packet session"));
  state->read_event = w.get_read_wait_event(state->session);
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(state)));
}

Result<std::string> TunDevice::interface_name() const {
  // Sized for the longest alias plus its terminator and zero-filled, so the string is terminated
  // whatever the call writes.
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  DWORD rc = ::ConvertInterfaceLuidToAlias(&state_->luid, alias, IF_MAX_STRING_SIZE + 1);
  if (rc != NO_ERROR) return win::fail_win(rc);
  return win::narrow(alias);
}

// The ring is read first and the wait comes only when it is empty. The
// event's flag is checked before every read, so a signalled event wins over
// a waiting packet.
Result<ReceivedPacket> TunDevice::wait_and_receive(const InterruptEvent* event) {
  Wintun& w = state_->wintun;
  for (;;) {
    // Checked on every pass, even with a packet waiting, so an interrupt is reported before
    // further packets are handed out.
    if (event != nullptr && event->signalled()) return fail(interrupted_error());
    DWORD size = 0;
    // On success the packet points into the receive ring and stays there, uncopied, until
    // release_received hands it back.
    BYTE* packet = w.receive_packet(state_->session, &size);
    if (packet != nullptr) return ReceivedPacket(this, std::span<uint8_t>(packet, size));
    // Read straight after the call, before any other API call can overwrite it;
    // ERROR_NO_MORE_ITEMS means only that the ring is empty.
    DWORD err = ::GetLastError();
    if (err != ERROR_NO_MORE_ITEMS) return win::fail_win(err);
    // With no interrupt event the second entry is never looked at, since the count passed below is
    // then 1.
    HANDLE handles[2] = {state_->read_event,
                         event != nullptr ? reinterpret_cast<HANDLE>(event->handle_) : nullptr};
    // Waits with no time-out for either handle: the read event (WAIT_OBJECT_0) loops back to read
    // the ring, the interrupt event (index 1) ends with interrupted, and anything else, such as
    // WAIT_FAILED, is an error.
    DWORD r = ::WaitForMultipleObjects(event != nullptr ? 2 : 1, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) return fail(interrupted_error());
    if (r != WAIT_OBJECT_0) return win::fail_last();
  }
}

Result<ReceivedPacket> TunDevice::receive() { return wait_and_receive(nullptr); }

Result<ReceivedPacket> TunDevice::receive(const InterruptEvent& event) { return wait_and_receive(&event); }

// The same ring read without a wait: an empty ring answers an empty optional, any other failure an
// error.
Result<std::optional<ReceivedPacket>> TunDevice::try_receive() {
  DWORD size = 0;
  BYTE* packet = state_->wintun.receive_packet(state_->session, &size);
  if (packet != nullptr) return std::optional<ReceivedPacket>(ReceivedPacket(this, std::span<uint8_t>(packet, size)));
  DWORD err = ::GetLastError();
  if (err != ERROR_NO_MORE_ITEMS) return win::fail_win(err);
  return std::optional<ReceivedPacket>();
}

void TunDevice::release_received(std::span<uint8_t> data) {
  // Only the start pointer is passed, so data must be the unchanged span from a receive on this
  // session.
  state_->wintun.release_receive_packet(state_->session, data.data());
}

// A full ring (ERROR_BUFFER_OVERFLOW) fails this packet only.
Result<SendPacket> TunDevice::allocate_send(size_t size) {
  // The size is checked before it is narrowed to DWORD for the library call.
  if (size > kTunMaxPacket) return failf("tun: packet of {} bytes is too large", size);
  // The slot lies in the send ring and the caller fills it in place before commit_send or
  // discard_send.
  BYTE* slot = state_->wintun.allocate_send_packet(state_->session, static_cast<DWORD>(size));
  if (slot == nullptr) return fail(last_call_error());
  return SendPacket(this, std::span<uint8_t>(slot, size));
}

Result<void> TunDevice::commit_send(std::span<uint8_t> packet) {
  // The library call reports nothing back, so committing always answers success.
  state_->wintun.send_packet(state_->session, packet.data());
  return {};
}

// Every packet is tried even after one fails; written[i] records each outcome and needs room for
// packets.size() entries, and only the last failure is returned.
Result<void> TunDevice::send_batch(std::span<const std::span<const uint8_t>> packets, std::span<bool> written) {
  std::optional<Error> last;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto sent = send(packets[i]);
    written[i] = sent.has_value();
    if (!sent) last = std::move(sent.error());
  }
  if (last) return fail(std::move(*last));
  return {};
}

// A ring slot cannot be handed back unsent: it goes out as a packet that is
// not IP (version 0), which the stack drops.
void TunDevice::discard_send(std::span<uint8_t> packet) {
  // An empty slot has no version byte to clear and is sent as it is.
  if (!packet.empty()) packet[0] = 0;
  state_->wintun.send_packet(state_->session, packet.data());
}

// Matches only the Windows access-denied code in the system category.
bool is_permission_denied(const Error& e) {
  auto c = e.code();
  return c.category() == std::system_category() && c.value() == ERROR_ACCESS_DENIED;
}

// Compared as a generic condition, so it matches the code built by interrupted_error above.
bool is_interrupted(const Error& e) { return e.code() == std::errc::interrupted; }

}  // namespace tarnlink::platform
