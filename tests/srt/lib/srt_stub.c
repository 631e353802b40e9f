/* A stand-in for libsrt that the SRT binding tests build with cc -shared.
 * It records the calls that matter to the tests in one text (stub_calls)
 * and answers from a few switches. Leaving out exports: -DNO_GETVERSION,
 * -DNO_EPOLL_SET, -DNO_GROUP_DATA (one of the six group functions),
 * -DNO_BSTATS. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>

/* The layouts of srt.h's SRT_SOCKGROUPCONFIG, SRT_SOCKGROUPDATA and
 * SRT_MSGCTRL, repeated here because srt.h's prototypes clash with the loose
 * ones of this file. */
typedef struct {
  int id;
  struct sockaddr_storage srcaddr;
  struct sockaddr_storage peeraddr;
  uint16_t weight;
  void* config;
  int errorcode;
  int token;
} endpoint_config;
typedef struct {
  int id;
  struct sockaddr_storage peeraddr;
  int sockstate;
  uint16_t weight;
  int memberstate;
  int result;
  int token;
} member_data;
typedef struct {
  int flags;
  int msgttl;
  int inorder;
  int boundary;
  int64_t srctime;
  int32_t pktseq;
  int32_t msgno;
  member_data* grpdata;
  size_t grpdata_size;
} msg_control;

/* A connected group: its members and the member whose state the next
 * send changes (-1: none). */
static int group_member_count, group_states[8], group_flip = -1, group_flip_state, group_connect_fails;
void stub_group_fail_connect(int fail) { group_connect_fails = fail; }
void stub_group_flip_on_send(int member, int state) {
  group_flip = member;
  group_flip_state = state;
}

static void fill_members(member_data* output);
static char calls[8192];
static int next_socket = 100;
static int fail_option = -1;
static int last_error = 0;
static unsigned version = 0x010501;
static int ready_read[16], ready_read_count, ready_write[16], ready_write_count;

static void record(const char* text) {
  size_t used = strlen(calls);
  if (used + strlen(text) + 2 < sizeof(calls)) {
    strcat(calls, text);
    strcat(calls, ";");
  }
}

const char* stub_calls(void) { return calls; }
void stub_clear(void) { calls[0] = 0; }
void stub_fail_option(int option) { fail_option = option; }
void stub_set_last_error(int code) { last_error = code; }
void stub_set_version(unsigned value) { version = value; }
void stub_set_ready(const int* r, int nr, const int* w, int nw) {
  ready_read_count = nr < 16 ? nr : 16;
  ready_write_count = nw < 16 ? nw : 16;
  memcpy(ready_read, r, sizeof(int) * ready_read_count);
  memcpy(ready_write, w, sizeof(int) * ready_write_count);
}

int srt_startup(void) { return 0; }
int srt_cleanup(void) { return 0; }
int srt_socket(int af, int type, int protocol) {
  char text[64];
  snprintf(text, sizeof(text), "socket af=%d", af);
  record(text);
  (void)type;
  (void)protocol;
  return next_socket++;
}
int srt_bind(int s, const void* address, int length) {
  char text[64];
  snprintf(text, sizeof(text), "bind s=%d len=%d", s, length);
  record(text);
  (void)address;
  return 0;
}
int srt_listen(int s, int backlog) {
  char text[64];
  snprintf(text, sizeof(text), "listen s=%d backlog=%d", s, backlog);
  record(text);
  return 0;
}
int srt_accept(int s, void* address, int* length) { (void)s; (void)address; (void)length; return -1; }
int srt_connect(int s, const void* address, int length) { (void)s; (void)address; (void)length; return 0; }
int srt_close(int s) {
  char text[64];
  snprintf(text, sizeof(text), "close s=%d", s);
  record(text);
  return 0;
}
int srt_getsockname(int s, void* address, int* length) { (void)s; (void)address; (void)length; return -1; }
static int set_option(int s, int option, const void* value, int length) {
  char text[320];
  if (length == 4) {
    snprintf(text, sizeof(text), "opt %d=%d", option, *(const int*)value);
  } else if (length == 8) {
    snprintf(text, sizeof(text), "opt %d=%lld", option, (long long)*(const int64_t*)value);
  } else {
    snprintf(text, sizeof(text), "opt %d='%.*s'", option, length > 256 ? 256 : length, (const char*)value);
  }
  record(text);
  (void)s;
  return option == fail_option ? -1 : 0;
}
int srt_setsockopt(int s, int level, int option, const void* value, int length) {
  (void)level;
  return set_option(s, option, value, length);
}
int srt_setsockflag(int s, int option, const void* value, int length) { return set_option(s, option, value, length); }
int srt_getsockopt(int s, int level, int option, void* value, int* length) {
  (void)s; (void)level; (void)option; (void)value; (void)length;
  return -1;
}
int srt_sendmsg(int s, const char* b, int n, int ttl, int inorder) { (void)s; (void)b; (void)ttl; (void)inorder; return n; }
int srt_recvmsg(int s, char* b, int n) { (void)s; (void)b; (void)n; return -1; }
int srt_sendmsg2(int s, const char* b, int n, void* c) {
  msg_control* control = (msg_control*)c;
  char text[64];
  (void)b;
  snprintf(text, sizeof(text), "sendmsg2 s=%d n=%d members=%d", s, n,
           control != NULL && control->grpdata != NULL ? (int)control->grpdata_size : -1);
  record(text);
  if (group_flip >= 0 && group_flip < group_member_count) {
    group_states[group_flip] = group_flip_state;
    group_flip = -1;
  }
  if (control != NULL && control->grpdata != NULL) {
    if (control->grpdata_size >= (size_t)group_member_count) fill_members(control->grpdata);
    control->grpdata_size = (size_t)group_member_count;
  }
  return n;
}
int srt_recvmsg2(int s, char* b, int n, void* c) { (void)s; (void)b; (void)n; (void)c; return -1; }
int srt_getsockstate(int s) { (void)s; return 5; }
int srt_epoll_create(void) { return 7; }
int srt_epoll_add_usock(int eid, int s, const int* events) {
  char text[64];
  snprintf(text, sizeof(text), "epoll_add s=%d ev=%d", s, events != NULL ? *events : -1);
  record(text);
  (void)eid;
  return 0;
}
int srt_epoll_remove_usock(int eid, int s) {
  char text[64];
  snprintf(text, sizeof(text), "epoll_remove s=%d", s);
  record(text);
  (void)eid;
  return 0;
}
int srt_epoll_update_usock(int eid, int s, const int* events) { (void)eid; (void)s; (void)events; return 0; }
int srt_epoll_wait(int eid, int* r, int* nr, int* w, int* nw, int64_t timeout, int* lr, int* lnr, int* lw, int* lnw) {
  (void)eid; (void)timeout; (void)lr; (void)lnr; (void)lw; (void)lnw;
  if (ready_read_count + ready_write_count == 0) {
    last_error = 6003;
    return -1;
  }
  memcpy(r, ready_read, sizeof(int) * ready_read_count);
  *nr = ready_read_count;
  memcpy(w, ready_write, sizeof(int) * ready_write_count);
  *nw = ready_write_count;
  return ready_read_count + ready_write_count;
}
int srt_epoll_release(int eid) { (void)eid; return 0; }
#ifndef NO_EPOLL_SET
int32_t srt_epoll_set(int eid, int32_t flags) {
  char text[64];
  snprintf(text, sizeof(text), "epoll_set flags=%d", flags);
  record(text);
  (void)eid;
  return 0;
}
#endif
const char* srt_getlasterror_str(void) { return "stub error text"; }
int srt_getlasterror(int* errno_out) { if (errno_out) *errno_out = 0; return last_error; }
#ifndef NO_BSTATS
int srt_bstats(int s, void* record_out, int clear) { (void)s; (void)record_out; (void)clear; return -1; }
#endif
int srt_bistats(int s, void* record_out, int clear, int instantaneous) {
  (void)s; (void)record_out; (void)clear; (void)instantaneous;
  return -1;
}
int srt_listen_callback(int s, void* hook, void* opaque) { (void)s; (void)hook; (void)opaque; return 0; }
#ifndef NO_GETVERSION
unsigned srt_getversion(void) { return version; }
#endif
int srt_create_socket(void) { return next_socket++; }
int srt_create_group(int type) {
  char text[64];
  snprintf(text, sizeof(text), "create_group type=%d", type);
  record(text);
  return next_socket++;
}
endpoint_config srt_prepare_endpoint(const void* source, const void* address, int length) {
  endpoint_config config;
  char text[64];
  (void)source;
  memset(&config, 0, sizeof(config));
  config.id = -1;
  if (length > 0 && (size_t)length <= sizeof(config.peeraddr)) memcpy(&config.peeraddr, address, (size_t)length);
  snprintf(text, sizeof(text), "endpoint len=%d", length);
  record(text);
  return config;
}
int srt_connect_group(int group, void* configs, int count) {
  char text[96];
  const endpoint_config* list = (const endpoint_config*)configs;
  int i;
  snprintf(text, sizeof(text), "connect_group g=%d n=%d", group, count);
  record(text);
  for (i = 0; i < count; ++i) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)&list[i].peeraddr;
    snprintf(text, sizeof(text), "member family=%d port=%d", in->sin_family, (in->sin_port >> 8) | ((in->sin_port & 0xff) << 8));
    record(text);
  }
  if (group_connect_fails) return -1;
  group_member_count = count < 8 ? count : 8;
  for (i = 0; i < group_member_count; ++i) group_states[i] = 4; /* connecting */
  return group;
}
static void fill_members(member_data* output) {
  int i;
  for (i = 0; i < group_member_count; ++i) {
    memset(&output[i], 0, sizeof(output[i]));
    output[i].id = 500 + i;
    output[i].sockstate = group_states[i];
  }
}
#ifndef NO_GROUP_DATA
int srt_group_data(int group, void* output, size_t* length) {
  size_t room = *length;
  (void)group;
  *length = (size_t)group_member_count;
  if (output == NULL) return 0;
  if (room < (size_t)group_member_count) return -1;
  fill_members((member_data*)output);
  return group_member_count;
}
#endif
void srt_msgctrl_init(void* control) {
  msg_control* c = (msg_control*)control;
  memset(c, 0, sizeof(*c));
  c->msgttl = -1;
  c->boundary = 3;
  c->pktseq = -1;
  c->msgno = -1;
}
