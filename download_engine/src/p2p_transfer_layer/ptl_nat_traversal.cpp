// Hole punching and the TCP and UDP brokers, both sides.
#include "p2p_transfer_layer/ptl_nat_traversal.h"

#include <cstring>
#include <list>
#include <memory>
#include <new>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/ob_utility.h"
#include "interface/ob_os.h"
#include "interface/ob_random.h"
#include "interface/ob_socket.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2p_transfer_layer/ptl_accept.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/ptl_get_peersn.h"
#include "p2p_transfer_layer/ptl_tcp_device.h"
#include "p2p_transfer_layer/udt/udt_interface.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace {

// Records are found by a number of their own (timers and look-ups carry it), never by address,
// so that an answer for a record already gone finds nothing.
u32 g_next_id = 0;
// Ids are shared by all kinds of records here, so one kind's id never cancels another kind's
// look-up. 0 is skipped on wrap: after 4,294,967,295 comes 1.
u32 next_id() {
  if (++g_next_id == 0) ++g_next_id;
  return g_next_id;
}

// The id itself travels in the pointer value; the pointer is never dereferenced.
void* id_as_user(u32 id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
u32 user_as_id(void* user) { return static_cast<u32>(reinterpret_cast<uintptr_t>(user)); }

void stop_timer(u32* timer) {
  if (*timer != 0) cancel_timer(*timer);
  *timer = 0;
}

// The pointer returned is good until the record is taken out of its list, so callers look it up
// afresh in each callback.
template <typename Rec>
Rec* by_id(std::list<std::unique_ptr<Rec>>& records, u32 id) {
  for (auto& r : records)
    if (r->id == id) return r.get();
  return nullptr;
}

// Takes the record out of its list (its timer stopped, its look-up forgotten) and hands it to
// the caller, who reports whatever is left to report.
template <typename Rec>
std::unique_ptr<Rec> take(std::list<std::unique_ptr<Rec>>& records, Rec* rec) {
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->get() != rec) continue;
    // Ownership moves out before the erase, which would otherwise destroy the record while its
    // timer and look-up still have to be stopped.
    std::unique_ptr<Rec> out = std::move(*it);
    records.erase(it);
    stop_timer(&out->timer);
    // Look-ups are keyed by this id as user data. For a record whose look-up has been answered, or
    // which never had one, there is nothing to forget.
    ptl_cancel_get_peersn(id_as_user(out->id));
    return out;
  }
  return nullptr;
}

// Sends to each of up to three ports once: the second when it is not 0 and differs from the
// first, the third when it is not 0 and differs from both.
template <typename Send>
void to_distinct_ports(const u16 ports[3], Send send) {
  // The first port is used unchecked. For example {5000, 5000, 6000} sends to 5000 and 6000, and
  // {5000, 0, 5000} sends once.
  send(ports[0]);
  if (ports[1] != 0 && ports[1] != ports[0]) send(ports[1]);
  if (ports[2] != 0 && ports[2] != ports[0] && ports[2] != ports[1]) send(ports[2]);
}

// ---- active hole punching ----

struct active_punch {
  u32 id;
  u16 own_port;           // the UDT device's key: (own port, 0, callee's hash)
  u32 callee_hash;
  char callee[PTL_PEERID_SIZE + 1];
  // Ticks counted in the current phase; it goes back to 0 when the SYN rounds begin.
  u32 retries;
  // One slot for both phases: first the resend of icallsomeone, then the SYN rounds. It is 0 while
  // the SN look-up is pending.
  u32 timer;
  u32 sn_ip;
  u16 sn_port;
  u32 callee_ip;
  u16 callee_ports[3];
  // Set once the look-up has given the SN's address; sn_ip and sn_port mean nothing before that.
  bool icallsomeone_sent;
  bool syn_rounds;        // past the SN's answer: SYN requests to the callee
};
std::list<std::unique_ptr<active_punch>> g_active_punch;

// The device is looked up by key each time instead of being kept as a pointer, so one closed in
// the meantime gives null rather than a dangling address.
udt_device* device_of(const active_punch* rec) {
  return udt_find_device(rec->own_port, 0, rec->callee_hash);
}

// The attempt ends with errcode, reported to the pipe when its device still exists.
void fail_active_punch(active_punch* rec, s32 errcode) {
  // The record leaves the list before the pipe is told, because the callback may close or start
  // other attempts. After this call rec is freed and must not be used.
  std::unique_ptr<active_punch> gone = take(g_active_punch, rec);
  if (udt_device* udt = device_of(gone.get()))
    ptl_connect_callback(errcode, static_cast<ptl_device*>(udt_device_owner(udt)));
}

// Ends the attempt without a report, for when the device is gone or the module stops. The returned
// owner is discarded, which frees the record at once.
void drop_active_punch(active_punch* rec) { take(g_active_punch, rec); }

void send_punch_syns(active_punch* rec, udt_device* udt) {
  to_distinct_ports(rec->callee_ports,
                    [&](u16 port) { udt_send_syn_request(udt, rec->callee_ip, port); });
}

void on_active_punch_tick(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED) return;
  active_punch* rec = by_id(g_active_punch, static_cast<u32>(info->user_data));
  // A tick still queued from the first phase's timer carries an old id and must not count as a SYN
  // round.
  if (rec == nullptr || rec->timer != msgid) return;
  udt_device* udt = device_of(rec);
  if (udt == nullptr) {
    drop_active_punch(rec);
    return;
  }
  // The first send happened before the timer started, so the limit counts it too. With a limit of
  // 3, ticks 1 and 2 send again and tick 3 fails the attempt.
  ++rec->retries;
  if (!rec->syn_rounds) {
    if (rec->retries < PTL_ICALLSOMEONE_SENDS) {
      ptl_send_icallsomeone_cmd(rec->sn_ip, rec->sn_port, rec->callee, rec->own_port);
    } else {
      fail_active_punch(rec, -1);
    }
    return;
  }
  if (rec->retries < PTL_PUNCH_SYN_ROUNDS) {
    send_punch_syns(rec, udt);
  } else {
    fail_active_punch(rec, -1);
  }
}

// Runs when the SN look-up ends, on a later turn than the one that started it. The device may have
// been closed by then, in which case the record goes quietly; a failed look-up passes its own
// error on to the pipe.
void on_active_punch_sn(s32 result, u32 sn_ip, u16 sn_port, void* user) {
  active_punch* rec = by_id(g_active_punch, user_as_id(user));
  if (rec == nullptr) return;
  if (device_of(rec) == nullptr) {
    drop_active_punch(rec);
    return;
  }
  if (result != SUCCESS) {
    fail_active_punch(rec, result);
    return;
  }
  rec->sn_ip = sn_ip;
  rec->sn_port = sn_port;
  // From here on an "unreachable" answer for this callee may end the attempt.
  rec->icallsomeone_sent = true;
  ptl_send_icallsomeone_cmd(sn_ip, sn_port, rec->callee, rec->own_port);
  if (start_timer(on_active_punch_tick, MSG_REPEAT_FOREVER, PTL_ICALLSOMEONE_INTERVAL_MS, 0,
                  rec->id, &rec->timer) != SUCCESS) {
    fail_active_punch(rec, -1);
  }
}

// The same key as device_of, without the constant 0 in the middle.
active_punch* find_active_punch(u16 own_port, u32 callee_hash) {
  for (auto& r : g_active_punch)
    if (r->own_port == own_port && r->callee_hash == callee_hash) return r.get();
  return nullptr;
}

// The callee's packet came through: the UDT connect goes to where it came from.
void punched(active_punch* rec, u32 ip, u16 port) {
  // Taking the record stops its timer, so no further SYN request goes out once the connect starts.
  // This can happen in any phase, even while the SN look-up is pending.
  std::unique_ptr<active_punch> gone = take(g_active_punch, rec);
  if (udt_device* udt = device_of(gone.get())) udt_device_notify_punch_hole_success(udt, ip, port);
}

// ---- passive hole punching ----

struct passive_punch {
  u32 id;
  u16 caller_udt_port;   // key: (0, the caller's UDT port, hash of the caller's peer id)
  u32 caller_hash;
  u32 caller_ip;
  u16 caller_ports[3];
  u32 retries;
  // Runs from the caller's announcement until the rounds are used up or a SYN from the caller
  // arrives.
  u32 timer;
};
std::list<std::unique_ptr<passive_punch>> g_passive_punch;

void send_punches(const passive_punch* rec) {
  // The 0 and the caller's UDT port let the caller find its attempt: ptl_recv_punch_hole_cmd
  // requires 0 in _port1 and looks up its own port from _port2.
  to_distinct_ports(rec->caller_ports, [&](u16 port) {
    ptl_send_punch_hole_cmd(rec->caller_ip, port, 0, rec->caller_udt_port);
  });
}

void on_passive_punch_tick(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED) return;
  passive_punch* rec = by_id(g_passive_punch, static_cast<u32>(info->user_data));
  if (rec == nullptr || rec->timer != msgid) return;
  // The round sent on arrival counts as the first. When the rounds are used up the record just
  // goes, since no pipe on this side waits for the outcome.
  if (++rec->retries < PTL_PASSIVE_PUNCH_ROUNDS) {
    send_punches(rec);
  } else {
    take(g_passive_punch, rec);
  }
}

// Repeated announcements and incoming SYNs are both matched by this pair.
passive_punch* find_passive_punch(u16 caller_udt_port, u32 caller_hash) {
  for (auto& r : g_passive_punch)
    if (r->caller_udt_port == caller_udt_port && r->caller_hash == caller_hash) return r.get();
  return nullptr;
}

// ---- active brokers ----

struct active_broker {
  u32 id;
  ptl_device* device;    // null once the pipe gave the connection up
  // Names the request to the callee; the connection that comes back is matched to its record by
  // this number.
  u32 seq;
  // 0 until the SN look-up has succeeded.
  u32 timer;
  u32 retries;
  u32 sn_ip;
  u16 sn_port;
  char callee[PTL_PEERID_SIZE + 1];
};

// What differs between the TCP and UDP brokers. The functions below take it as a template
// argument, so the plain function pointers given to timers and look-ups already know their kind.
struct broker_kind {
  std::list<std::unique_ptr<active_broker>> records;
  // The sequence number for the next request; the module's init gives it a random 16-bit start.
  u32 counter;
  int (*send)(u32 sn_ip, u16 sn_port, u32 seq, const char* callee);
};
broker_kind g_tcp_broker{{}, 0, ptl_send_broker2_req_cmd};
broker_kind g_udp_broker{{}, 0, ptl_send_udp_broker_req_cmd};

// As with hole punching, the record is out of the list before the callback can re-enter. A
// connection the pipe gave up is not reported.
void fail_broker(broker_kind& kind, active_broker* rec, s32 errcode) {
  std::unique_ptr<active_broker> gone = take(kind.records, rec);
  if (gone->device != nullptr) ptl_connect_callback(errcode, gone->device);
}

// Resends the request with the same sequence number, so that a late answer to an earlier send
// still matches.
template <broker_kind& Kind>
void on_broker_tick(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED) return;
  active_broker* rec = by_id(Kind.records, static_cast<u32>(info->user_data));
  if (rec == nullptr || rec->timer != msgid) return;
  // A connection given up by its pipe is cleaned up here, at the next tick, or in on_broker_sn
  // when the look-up is still pending.
  if (rec->device == nullptr) {
    take(Kind.records, rec);
    return;
  }
  if (++rec->retries < PTL_BROKER_SENDS) {
    Kind.send(rec->sn_ip, rec->sn_port, rec->seq, rec->callee);
  } else {
    fail_broker(Kind, rec, -1);
  }
}

// Second stage of a broker request: the look-up's answer supplies the SN, the first request goes
// out and the resend timer starts.
template <broker_kind& Kind>
void on_broker_sn(s32 result, u32 sn_ip, u16 sn_port, void* user) {
  active_broker* rec = by_id(Kind.records, user_as_id(user));
  if (rec == nullptr) return;
  if (rec->device == nullptr) {
    take(Kind.records, rec);
    return;
  }
  if (result != SUCCESS) {
    fail_broker(Kind, rec, result);
    return;
  }
  rec->sn_ip = sn_ip;
  rec->sn_port = sn_port;
  Kind.send(sn_ip, sn_port, rec->seq, rec->callee);
  // When the timer cannot start, the attempt fails although one request is already out; with the
  // record gone, a connection answering it finds no match.
  if (rec->timer == 0 && start_timer(on_broker_tick<Kind>, MSG_REPEAT_FOREVER,
                                     PTL_BROKER_INTERVAL_MS, 0, rec->id, &rec->timer) != SUCCESS) {
    fail_broker(Kind, rec, -1);
  }
}

// Lists the record first and then starts the look-up, since the callback finds it by id. When the
// look-up is refused, the caller learns it from the return value and not through the callback.
template <broker_kind& Kind>
int start_broker(ptl_device* device, const char* callee) {
  if (device == nullptr || callee == nullptr) return -1;
  auto rec = std::unique_ptr<active_broker>(new (std::nothrow) active_broker{});
  if (rec == nullptr) return OB_ERR_NO_MEMORY;
  rec->id = next_id();
  rec->device = device;
  rec->seq = Kind.counter++;
  // The record was zero-initialised and the array has one spare byte, so the copied id is
  // terminated.
  std::memcpy(rec->callee, callee, PTL_PEERID_SIZE);
  const u32 id = rec->id;
  Kind.records.push_back(std::move(rec));
  const int ret = ptl_get_peersn(callee, on_broker_sn<Kind>, id_as_user(id));
  // The last element is still this record: a look-up never calls back from inside ptl_get_peersn.
  if (ret != SUCCESS) take(Kind.records, Kind.records.back().get());
  return OB_PASS_UP(ret);
}

active_broker* broker_by_seq(broker_kind& kind, u32 seq) {
  for (auto& r : kind.records)
    if (r->seq == seq) return r.get();
  return nullptr;
}

// Cuts the tie to the pipe's device, so that nothing is reported to it later. The record stays
// until its next tick or look-up answer removes it.
void forget_device(broker_kind& kind, ptl_device* device) {
  for (auto& r : kind.records)
    if (r->device == device) r->device = nullptr;
}

// Each record is taken one by one so that its timer and look-up are stopped; the pipes are not
// called back.
void erase_all_brokers(broker_kind& kind) {
  while (!kind.records.empty()) take(kind.records, kind.records.front().get());
}

// ---- passive TCP broker ----

struct passive_tcp {
  u32 id;
  // -1 once the socket has been handed to the accept path, which tells the clean-up to leave it
  // alone.
  s32 sock;
  u32 seq;
  u32 caller_ip;
  u16 caller_port;
  char* send_buffer;     // the 132 while its send is out
  // The receive writes straight into this array, so the record must outlive that operation.
  char answer[PTL_LEN_CONTROL_RESP];
  bool dying;            // erased while operations were pending: waits for them to come back
};
std::list<std::unique_ptr<passive_tcp>> g_passive_tcp;

// Frees everything at once and is therefore meant for a record with no operation pending, or for
// the forced close. A record not in the list is left alone.
void release_passive_tcp(passive_tcp* rec) {
  for (auto it = g_passive_tcp.begin(); it != g_passive_tcp.end(); ++it) {
    if (it->get() != rec) continue;
    if (rec->sock >= 0) socket_proxy_close(rec->sock);
    ob_free(rec->send_buffer);
    g_passive_tcp.erase(it);
    return;
  }
}

// Erases the record; its socket, unless handed over, is closed or its operations cancelled.
void erase_passive_tcp(passive_tcp* rec) {
  // Stays 0 when the socket has been handed over, so such a record is released immediately.
  u32 pending = 0;
  if (rec->sock >= 0) socket_proxy_peek_op_count(rec->sock, SOCKET_PROXY_TCP, &pending);
  if (pending == 0) {
    release_passive_tcp(rec);
    return;
  }
  // Pending operations may still use the send buffer or the answer array. The cancelled ones come
  // back through their callbacks, and passive_tcp_of releases the record when none is left.
  rec->dying = true;
  socket_proxy_cancel(rec->sock, SOCKET_PROXY_TCP);
}

// The record of a callback, or null when it is gone or dying (a dying one goes with its last
// operation).
passive_tcp* passive_tcp_of(void* user, u32 pending) {
  passive_tcp* rec = by_id(g_passive_tcp, user_as_id(user));
  if (rec == nullptr || !rec->dying) return rec;
  if (pending == 0) release_passive_tcp(rec);
  return nullptr;
}

int on_passive_tcp_answer(int errcode, u32 pending, char*, u32 had_recv, void* user) {
  passive_tcp* rec = passive_tcp_of(user, pending);
  if (rec == nullptr) return SUCCESS;
  transfer_layer_control_resp_cmd resp{};
  if (errcode == SUCCESS &&
      ptl_extract_transfer_layer_control_resp_cmd(rec->answer, had_recv, &resp) == SUCCESS &&
      resp._cmd_type == PTL_CMD_CONTROL_RESP && resp._result == PTL_CONTROL_ACCEPTED) {
    // The socket moves out of the record before it is handed over; otherwise erase_passive_tcp
    // below would close or cancel the connection just accepted.
    const s32 sock = rec->sock;
    rec->sock = -1;
    ptl_accept_tcp_connection(sock, PTL_ACCEPT_TCP_BROKER);
  }
  // Reached on success too. After a failed receive, an unreadable answer or a refusal the socket
  // is still in the record and is closed with it.
  erase_passive_tcp(rec);
  return SUCCESS;
}

int on_passive_tcp_sent(int errcode, u32 pending, const char*, u32, void* user) {
  // Looked up directly, because the buffer is done with even when the record is dying. Clearing
  // the pointer keeps release_passive_tcp from freeing it again.
  passive_tcp* rec = by_id(g_passive_tcp, user_as_id(user));
  if (rec != nullptr) {
    ob_free(rec->send_buffer);
    rec->send_buffer = nullptr;
  }
  // This second look-up applies the dying rule and may release the record, so the buffer has to be
  // dealt with first.
  rec = passive_tcp_of(user, pending);
  if (rec == nullptr) return SUCCESS;
  // The answer is received only after the control command has gone out in full turn: connect,
  // send, receive, each started by the callback of the one before.
  if (errcode != SUCCESS || socket_proxy_recv(rec->sock, rec->answer, sizeof rec->answer,
                                              on_passive_tcp_answer, user) != SUCCESS) {
    erase_passive_tcp(rec);
  }
  return SUCCESS;
}

int on_passive_tcp_connected(int errcode, u32 pending, void* user) {
  passive_tcp* rec = passive_tcp_of(user, pending);
  if (rec == nullptr) return SUCCESS;
  u32 len = 0;
  // The conditions run in order and stop at the first failure. If the send cannot start, the
  // buffer already built is freed along with the record.
  if (errcode != SUCCESS ||
      ptl_build_transfer_layer_control_cmd(&rec->send_buffer, &len, rec->seq) != SUCCESS ||
      socket_proxy_send(rec->sock, rec->send_buffer, len, on_passive_tcp_sent, user) != SUCCESS) {
    erase_passive_tcp(rec);
  }
  return SUCCESS;
}

// ---- passive UDP broker ----

struct passive_udp {
  u32 seq;
  u32 caller_ip;
  u16 caller_port;
  char caller[PTL_PEERID_SIZE + 1];
  u32 caller_hash;
  // Lets old entries be dropped by age in ptl_delete_passive_udp_broker_data.
  u32 arrival_ms;
};
// Requests already accepted, kept so that a repeated command does not open a second connection.
std::list<passive_udp> g_passive_udp;

}  // namespace

// ---- module ----

int ptl_init_active_punch_hole(void) {
  g_active_punch.clear();
  return SUCCESS;
}

// Records are dropped one at a time rather than cleared, because destroying a record alone would
// leave its timer and look-up running.
int ptl_uninit_active_punch_hole(void) {
  while (!g_active_punch.empty()) drop_active_punch(g_active_punch.front().get());
  return SUCCESS;
}

int ptl_init_passive_punch_hole(void) {
  g_passive_punch.clear();
  return SUCCESS;
}

int ptl_uninit_passive_punch_hole(void) {
  while (!g_passive_punch.empty()) take(g_passive_punch, g_passive_punch.front().get());
  return SUCCESS;
}

int ptl_init_active_tcp_broker(void) {
  g_tcp_broker.records.clear();
  // With a start of 700 the requests are numbered 700, 701 and so on, and keep counting in 32 bits
  // past 65,535.
  g_tcp_broker.counter = ob_random_u16();
  return SUCCESS;
}

int ptl_uninit_active_tcp_broker(void) {
  erase_all_brokers(g_tcp_broker);
  return SUCCESS;
}

int ptl_init_active_udp_broker(void) {
  g_udp_broker.records.clear();
  g_udp_broker.counter = ob_random_u16();
  return SUCCESS;
}

int ptl_uninit_active_udp_broker(void) {
  erase_all_brokers(g_udp_broker);
  return SUCCESS;
}

int ptl_init_passive_tcp_broker(void) {
  g_passive_tcp.clear();
  return SUCCESS;
}

int ptl_uninit_passive_tcp_broker(void) {
  for (auto it = g_passive_tcp.begin(); it != g_passive_tcp.end();) {
    // The iterator moves on first, since erasing may remove the current node.
    passive_tcp* rec = (it++)->get();
    // A dying record has been cancelled already and stays listed until its last operation comes
    // back.
    if (!rec->dying) erase_passive_tcp(rec);
  }
  return SUCCESS;
}

int ptl_force_close_passive_tcp_broker(void) {
  // The workers are gone: what they held never comes back.
  while (!g_passive_tcp.empty()) release_passive_tcp(g_passive_tcp.front().get());
  return SUCCESS;
}

int ptl_init_passive_udp_broker(void) {
  g_passive_udp.clear();
  return SUCCESS;
}

int ptl_uninit_passive_udp_broker(void) {
  g_passive_udp.clear();
  return SUCCESS;
}

// ---- active side ----

int ptl_active_punch_hole(udt_device* device, const char* callee_peerid) {
  // On -1 or a memory error nothing has been listed, and the pipe gets no callback.
  if (device == nullptr || callee_peerid == nullptr) return -1;
  auto rec = std::unique_ptr<active_punch>(new (std::nothrow) active_punch{});
  if (rec == nullptr) return OB_ERR_NO_MEMORY;
  rec->id = next_id();
  // The port and hash are copied so that the device can be found again by key; the pointer itself
  // is not kept.
  rec->own_port = udt_device_own_port(device);
  rec->callee_hash = udt_device_peer_hash(device);
  std::memcpy(rec->callee, callee_peerid, PTL_PEERID_SIZE);
  const u32 id = rec->id;
  g_active_punch.push_back(std::move(rec));
  const int ret = ptl_get_peersn(callee_peerid, on_active_punch_sn, id_as_user(id));
  // Look-ups do not call back from inside the call, so the last record is still the one just
  // added.
  if (ret != SUCCESS) drop_active_punch(g_active_punch.back().get());
  return OB_PASS_UP(ret);
}

int ptl_active_tcp_broker(ptl_device* device, const char* callee_peerid) {
  return start_broker<g_tcp_broker>(device, callee_peerid);
}

int ptl_active_udp_broker(ptl_device* device, const char* callee_peerid) {
  return start_broker<g_udp_broker>(device, callee_peerid);
}

int ptl_cancel_active_tcp_broker_req(ptl_device* device) {
  forget_device(g_tcp_broker, device);
  return SUCCESS;
}

int ptl_cancel_active_udp_broker_req(ptl_device* device) {
  forget_device(g_udp_broker, device);
  return SUCCESS;
}

// ---- accept paths ----

s32 ptl_find_active_tcp_broker_data(u32 seq) {
  // A record whose pipe gave up counts as not found.
  const active_broker* rec = broker_by_seq(g_tcp_broker, seq);
  return rec != nullptr && rec->device != nullptr ? 1 : 0;
}

int ptl_active_tcp_broker_take_connection(u32 seq, ptl_device* accepted) {
  active_broker* rec = broker_by_seq(g_tcp_broker, seq);
  // These checks come before the record is taken, so an unsuitable connection leaves the request
  // waiting for a proper one.
  if (rec == nullptr || accepted == nullptr || accepted->_device_type != PTL_DEVICE_TCP) return -1;
  // A given-up record is removed here as well, even though the call then returns -1 and leaves the
  // accepted device untouched.
  std::unique_ptr<active_broker> gone = take(g_tcp_broker.records, rec);
  ptl_device* device = gone->device;
  if (device == nullptr) return -1;
  auto* tcp = static_cast<tcp_device*>(accepted->_device);
  // The accepted shell is emptied so that the TCP device has a single holder. Its owner is
  // switched before the callback, since the pipe may use the connection straight away.
  accepted->_device = nullptr;
  accepted->_device_type = PTL_DEVICE_NONE;
  device->_device = tcp;
  device->_device_type = PTL_DEVICE_TCP;
  tcp_device_set_owner(tcp, device);
  ptl_connect_callback(SUCCESS, device);
  return SUCCESS;
}

int ptl_active_udp_broker_syn(const udt_syn_packet* syn, u32 ip, u16 port) {
  // The SYN carries only 16 bits of the sequence number: request 65,536 is matched by destination
  // port 0. Given-up records are passed over, and if several match, the latest one is used.
  active_broker* rec = nullptr;
  for (auto& r : g_udp_broker.records)
    if (static_cast<u16>(r->seq) == syn->_dst_port && r->device != nullptr) rec = r.get();
  if (rec == nullptr) return -1;
  ptl_device* device = rec->device;
  udt_device* udt = nullptr;
  int ret = udt_device_create_added(&udt, syn->_dst_port, syn->_src_port, syn->_peer_hash, device);
  // The record is still listed at this point, so after a failed creation the resends go on and
  // another SYN can be tried.
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  // From here no timer guards the attempt, so a failure of the connect below has to be reported to
  // the pipe directly.
  take(g_udp_broker.records, rec);
  device->_device = udt;
  device->_device_type = PTL_DEVICE_UDT;
  // The pipe hears of the connection when UDT connects.
  ret = udt_passive_connect(udt, syn, ip, port);
  if (ret != SUCCESS) {
    udt_device_close(udt);
    // The closed device is detached before the callback, so the pipe does not see a stale pointer.
    device->_device = nullptr;
    device->_device_type = PTL_DEVICE_NONE;
    ptl_connect_callback(ret, device);
  }
  return OB_PASS_UP(ret);
}

void ptl_delete_passive_udp_broker_data(u32 seq, u32 peer_hash) {
  const u32 now = ob_now_ms();
  // Besides the entry asked for, this drops the ones that are too old; no timer does so. The
  // unsigned difference survives the clock's wrap: arrival at 4,294,967,000 and now at 704 gives
  // an age of 1,000 ms.
  g_passive_udp.remove_if([&](const passive_udp& r) {
    return (r.seq == seq && r.caller_hash == peer_hash) ||
           now - r.arrival_ms > PTL_PASSIVE_UDP_BROKER_MAX_AGE_S * 1000u;
  });
}

// ---- SYNs while behind a NAT ----

void ptl_remove_passive_punch_hole_data(const udt_syn_packet* syn) {
  // The caller's SYN got through, so no more punches are needed. Its source port is the caller's
  // UDT port, the one in the record's key.
  if (passive_punch* rec = find_passive_punch(syn->_src_port, syn->_peer_hash))
    take(g_passive_punch, rec);
}

void ptl_remove_active_punch_hole_data(const udt_syn_packet* syn, u32 ip, u16 port) {
  // Here the roles are reversed: the SYN's destination port is this side's own port.
  if (active_punch* rec = find_active_punch(syn->_dst_port, syn->_peer_hash)) punched(rec, ip, port);
}

// ---- from the UDP dispatch ----

int ptl_recv_someonecallyou_cmd(const someonecallyou_cmd* cmd, u32, u16) {
  const u32 hash = udt_hash_peerid(cmd->_peerid);
  // A repeated announcement while the rounds are running must not restart them or add a second
  // timer.
  if (find_passive_punch(cmd->_udt_port, hash) != nullptr) return SUCCESS;
  auto rec = std::unique_ptr<passive_punch>(new (std::nothrow) passive_punch{});
  if (rec == nullptr) return OB_ERR_NO_MEMORY;
  rec->id = next_id();
  rec->caller_udt_port = cmd->_udt_port;
  rec->caller_hash = hash;
  rec->caller_ip = cmd->_ip;
  rec->caller_ports[0] = cmd->_port1;
  rec->caller_ports[1] = cmd->_port2;
  rec->caller_ports[2] = cmd->_port3;
  // The timer comes first: if it cannot start, the record is freed with nothing sent and nothing
  // listed.
  const int ret = start_timer(on_passive_punch_tick, MSG_REPEAT_FOREVER,
                              PTL_PASSIVE_PUNCH_INTERVAL_MS, 0, rec->id, &rec->timer);
  if (ret != SUCCESS) return ret;
  send_punches(rec.get());
  g_passive_punch.push_back(std::move(rec));
  return SUCCESS;
}

int ptl_recv_punch_hole_cmd(const punch_hole_cmd* cmd, u32 ip, u16 port) {
  // A late or duplicate punch finds no record, because the first one took it, and gets -1.
  active_punch* rec = find_active_punch(cmd->_port2, udt_hash_peerid(cmd->_peerid));
  if (rec == nullptr || cmd->_port1 != 0) return -1;
  // The connect goes to the address the packet really came from, which may differ from the ports
  // the SN named.
  punched(rec, ip, port);
  return SUCCESS;
}

int ptl_recv_icallsomeone_resp_cmd(const icallsomeone_resp_cmd* cmd, u32, u16) {
  if (cmd->_result == 0) {
    // The callee cannot be reached: every attempt past its look-up towards it fails.
    for (auto it = g_active_punch.begin(); it != g_active_punch.end();) {
      active_punch* rec = (it++)->get();
      // Attempts still looking up their SN are left alone, as this answer cannot be about them.
      // Only the leading characters of the id are compared.
      if (rec->icallsomeone_sent &&
          std::strncmp(rec->callee, cmd->_callee_peerid, PTL_CALLEE_MATCH_CHARS) == 0) {
        fail_active_punch(rec, PTL_ERR_CALLEE_UNREACHABLE);
        it = g_active_punch.begin();  // the report may have closed other attempts
      }
    }
    return SUCCESS;
  }
  active_punch* rec = find_active_punch(cmd->_udt_port, udt_hash_peerid(cmd->_callee_peerid));
  // A second answer is refused once the SYN rounds have begun; otherwise it would reset the count
  // and prolong the attempt.
  if (rec == nullptr || !rec->icallsomeone_sent || rec->syn_rounds) return -1;
  udt_device* udt = device_of(rec);
  if (udt == nullptr) {
    drop_active_punch(rec);
    return -1;
  }
  // The resend timer must stop before its slot is reused for the SYN timer, or its id would be
  // lost and it would keep ticking.
  stop_timer(&rec->timer);
  rec->retries = 0;
  rec->syn_rounds = true;
  rec->callee_ip = cmd->_ip;
  rec->callee_ports[0] = cmd->_port1;
  rec->callee_ports[1] = cmd->_port2;
  rec->callee_ports[2] = cmd->_port3;
  // The first SYN round goes out at once and the timer adds the later ones, which is why retries
  // restarts at 0.
  send_punch_syns(rec, udt);
  if (start_timer(on_active_punch_tick, MSG_REPEAT_FOREVER, PTL_PUNCH_SYN_INTERVAL_MS, 0, rec->id,
                  &rec->timer) != SUCCESS) {
    fail_active_punch(rec, -1);
  }
  return SUCCESS;
}

int ptl_passive_tcp_broker(const broker2_cmd* cmd, u32, u16) {
  for (auto& r : g_passive_tcp) {
    // A dying record does not count as a duplicate, so the same request can be served anew while
    // the old socket winds down.
    if (!r->dying && r->seq == cmd->_seq && r->caller_ip == cmd->_ip &&
        r->caller_port == cmd->_tcp_port)
      return SUCCESS;
  }
  s32 sock = -1;
  int ret = socket_proxy_create(&sock, OB_SOCK_STREAM);
  if (ret != SUCCESS) return ret;
  auto rec = std::unique_ptr<passive_tcp>(new (std::nothrow) passive_tcp{});
  if (rec == nullptr) {
    socket_proxy_close(sock);
    return OB_ERR_NO_MEMORY;
  }
  rec->id = next_id();
  rec->sock = sock;
  rec->seq = cmd->_seq;
  rec->caller_ip = cmd->_ip;
  rec->caller_port = cmd->_tcp_port;
  // The port is converted to network order; the address is passed on as it came.
  const ob_sockaddr address{OB_AF_INET, ob_htons(cmd->_tcp_port), cmd->_ip};
  ret = socket_proxy_connect(sock, &address, on_passive_tcp_connected, id_as_user(rec->id));
  // Destroying the record does not close its socket, so each early return after the creation
  // closes it explicitly.
  if (ret != SUCCESS) {
    socket_proxy_close(sock);
    return ret;
  }
  g_passive_tcp.push_back(std::move(rec));
  return SUCCESS;
}

int ptl_passive_udp_broker(const udp_broker_cmd* cmd, u32, u16) {
  // Sequence numbers are chosen by each caller, so two callers may use the same one; the peer id
  // tells them apart.
  for (const passive_udp& r : g_passive_udp)
    if (r.seq == cmd->_seq && std::strncmp(r.caller, cmd->_peerid, PTL_PEERID_SIZE) == 0)
      return SUCCESS;
  passive_udp rec{};
  rec.seq = cmd->_seq;
  rec.caller_ip = cmd->_ip;
  rec.caller_port = cmd->_udp_port;
  std::memcpy(rec.caller, cmd->_peerid, PTL_PEERID_SIZE);
  rec.caller_hash = udt_hash_peerid(cmd->_peerid);
  rec.arrival_ms = ob_now_ms();
  const int ret = ptl_accept_udp_broker_connection(rec.seq, rec.caller_ip, rec.caller_port,
                                                   rec.caller_hash);
  // A request is remembered only after it has been accepted, so a repeat of the command can try
  // again after a failure.
  if (ret != SUCCESS) return ret;
  g_passive_udp.push_back(rec);
  return SUCCESS;
}

void ptl_test_nat_traversal_counts(ptl_nat_traversal_counts* out) {
  out->_active_punch = static_cast<u32>(g_active_punch.size());
  out->_passive_punch = static_cast<u32>(g_passive_punch.size());
  out->_active_tcp_broker = static_cast<u32>(g_tcp_broker.records.size());
  out->_active_udp_broker = static_cast<u32>(g_udp_broker.records.size());
  u32 live = 0;
  // Dying records are left out: they are finished and merely wait for their operations to return.
  for (auto& r : g_passive_tcp) live += r->dying ? 0 : 1;
  out->_passive_tcp_broker = live;
  out->_passive_udp_broker = static_cast<u32>(g_passive_udp.size());
}
