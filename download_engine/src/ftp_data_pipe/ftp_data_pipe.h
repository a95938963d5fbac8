/* The FTP data pipe: one control connection and one passive data connection per transfer to
 * one FTP server resource. It logs in (USER, PASS, FEAT), changes to the file's directory
 * (CWD), asks for binary type, the modification time and the size (TYPE I, MDTM, SIZE), then
 * for each run of ranges opens a passive data connection (PASV), sets the restart position
 * (REST) and retrieves the file (RETR), delivering the bytes through its pipe interface
 * (connect_manager/pipe_interface.h). A following range that begins where the transfer is
 * goes on on the same transfer; any other stops it (the data connection is closed and ABOR
 * sent) and a new PASV/REST sequence follows.
 *
 * The data connection goes to the control connection's peer address with the port of the 227
 * reply, whatever host the reply names, so that a server cannot make the engine connect to
 * other machines. A transfer whose last range reaches the end of the file is put only once the
 * server has closed the data connection there: a file longer than its SIZE fails (10271).
 *
 * Threads: the engine thread only; the socket and timer callbacks run there too.
 * Ownership: resource and pipe records come from the module's slabs of 32; the connect manager
 * creates, opens and closes pipes (ftp_pipe_close destroys the record once every socket
 * operation and timer of the pipe is back) and creates and destroys resources. Data buffers are
 * borrowed through the pipe interface and given back (put or freed) before the record goes.
 * Failure: a failing pipe records its error, sets the resource's error code, goes to generic
 * state 5 and control and data state -1, and keeps its record until its owner closes it. */
#ifndef FTP_DATA_PIPE_FTP_DATA_PIPE_H
#define FTP_DATA_PIPE_FTP_DATA_PIPE_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"
#include "common/ob_speed_calculator.h"
#include "common/range.h"
#include "common/url.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"
#include "interface/ob_socket.h"

#define FTP_DATA_PIPE_ERRORS(X)                                                                \
  X(FTP_ERR_BUFFER_STATE, 10241, "reply buffer full, data buffer already full, or no buffer")  \
  X(FTP_ERR_PIPE_EXISTS, 10242, "the output already holds a pipe")                             \
  X(FTP_ERR_NOT_FTP_PIPE, 10243, "not an FTP pipe, or none")                                   \
  X(FTP_ERR_NO_DATA_MANAGER, 10244, "the pipe has no data manager")                            \
  X(FTP_ERR_NO_RESOURCE, 10245, "no FTP resource")                                             \
  X(FTP_ERR_NOT_FTP_RESOURCE, 10246, "the URL has no host, or not an FTP resource")            \
  X(FTP_ERR_BAD_URL, 10247, "an FTP URL that cannot be used")                                  \
  X(FTP_ERR_CLOSING, 10248, "the pipe is closing")                                             \
  X(FTP_ERR_WRONG_STATE, 10249, "a callback in the wrong state, or a change on a failed pipe") \
  X(FTP_ERR_OPEN_CLOSE_STATE, 10250, "the pipe cannot be opened or closed in its state")       \
  X(FTP_ERR_NO_RANGE, 10251, "no range to fetch, or the size unknown for the next range")      \
  X(FTP_ERR_NO_TRANSFER_LENGTH, 10252, "no transfer length")                                   \
  X(FTP_ERR_ALREADY_WAITING, 10253, "already waiting for a buffer")                            \
  X(FTP_ERR_NO_DIRECTORY, 10255, "the directory was not found")                                \
  X(FTP_ERR_NO_RESTART, 10256, "the server cannot restart and the range does not start at 0")  \
  X(FTP_ERR_PEER_CLOSED, 10258, "the server closed a connection")                              \
  X(FTP_ERR_TIMER_STATE, 10259, "a timer in an unexpected state")                              \
  X(FTP_ERR_NO_FILE, 10260, "the file was not found")                                          \
  X(FTP_ERR_LOGIN, 10261, "the server refused the login")                                      \
  X(FTP_ERR_REST_BEYOND_SIZE, 10262, "a restart position beyond the file size")                \
  X(FTP_ERR_NO_FILE_NAME, 10263, "the URL names no file")                                      \
  X(FTP_ERR_COMMAND, 10264, "an unknown command, or one the server does not implement")        \
  X(FTP_ERR_UNEXPECTED_REPLY, 10265, "an unexpected reply")                                    \
  X(FTP_ERR_REPLY_INCOMPLETE, 10266, "the reply is incomplete (reading goes on)")              \
  X(FTP_ERR_BAD_SIZE, 10267, "the SIZE answer is not a number that fits")                      \
  X(FTP_ERR_BAD_PASV, 10268, "a bad PASV answer, or the data connection already up")           \
  X(FTP_ERR_PASV_FIELD, 10269, "a PASV field too long")                                        \
  X(FTP_ERR_WRONG_SIZE, 10271, "a wrong or changing file size (the resource is abandoned)")    \
  X(FTP_ERR_RANGE_NOT_AT_0, 10273, "a range not at 0 on a server without restart")             \
  X(FTP_ERR_REST_AT_0, 10274, "restart at position 0: the data connection opens without REST")

enum ftp_data_pipe_error { FTP_DATA_PIPE_ERRORS(NB_ERROR_ENUM) };

/* Control connection states (_ctrl_state). */
enum ftp_ctrl_state {
  FTP_CTRL_NONE = 0,
  FTP_CTRL_WAIT_RECONNECT = 1,
  FTP_CTRL_CONNECTING = 2,
  FTP_CTRL_LOGGED_IN = 3,   /* logged in and idle */
  FTP_CTRL_SENDING = 4,
  FTP_CTRL_READING = 5,     /* reading a reply */
  FTP_CTRL_NEW_TRANSFER = 6,/* the next range needs a new transfer */
  FTP_CTRL_TRANSFER = 7,    /* a transfer is running */
  FTP_CTRL_IDLE = 8,        /* transfer ended, session idle */
  FTP_CTRL_CLOSING = 9,
  FTP_CTRL_FAILED = -1
};

/* Data connection states (_data._state). */
enum ftp_data_state {
  FTP_DATA_NONE = 0,
  FTP_DATA_CONNECTING = 2,
  FTP_DATA_RECEIVING = 5,
  FTP_DATA_NEW_TRANSFER = 6,
  FTP_DATA_ALL_DONE = 8,
  FTP_DATA_CLOSING = 9,
  FTP_DATA_FAILED = -1
};

/* Command kinds (_last_cmd). */
enum ftp_cmd {
  FTP_CMD_NONE = 0,
  FTP_CMD_USER = 1,
  FTP_CMD_PASS = 2,
  FTP_CMD_FEAT = 3,
  FTP_CMD_CWD = 4,
  FTP_CMD_TYPE = 5,
  FTP_CMD_MDTM = 6,
  FTP_CMD_SIZE = 7,
  FTP_CMD_PASV = 8,
  FTP_CMD_REST = 9,
  FTP_CMD_RETR = 10,
  FTP_CMD_ABOR = 11,
  FTP_CMD_QUIT = 12
};

#define FTP_SLAB_SIZE 32
#define FTP_REPLY_BUFFER_SIZE 4096
#define FTP_DEFAULT_PORT 21
#define FTP_FILE_SIZE_INTERVAL_MS 1000
#define FTP_FORMAT_NO_MORE 9u
#define FTP_SIZE_UNKNOWN 0xFFFFFFFFFFFFFFFFull
#define FTP_ALL_UNITS 0xFFFFFFFFu
/* The setting that holds the password of an anonymous login, and its default. */
#define FTP_DEFAULT_PASSWORD_KEY "ftp_data_pipe.default_password"
#define FTP_DEFAULT_PASSWORD "ftp-user@download.engine"

struct ftp_resource {
  struct resource _base;  /* kind 103 */
  url_object _url;
  u64 _file_size;         /* 0 until known */
  u32 _is_origin;
  u32 _size_known;
  u32 _path_replaced;     /* the directory was taken from a 550 reply */
  u32 _rest_support;
  u32 _dir_step;          /* the path format step that CWD took; 0 none recorded, 9 none left */
  u32 _file_step;         /* the same for RETR */
};

struct ftp_reply {
  char* _buffer;          /* heap, FTP_REPLY_BUFFER_SIZE + 2 */
  u32 _size;
  u32 _len;
  u32 _code;              /* the last handled reply code */
  char* _text;            /* heap: the text behind the code of the handled line */
};

struct ftp_data {
  char* _buffer;          /* borrowed through the pipe interface */
  u32 _capacity;
  u32 _filled;
  u32 _to_put;
  struct range _buffer_range;
  struct range _down_range; /* the range the transfer fetches now */
  u64 _expected;
  u64 _received;
  s32 _socket;
  s32 _state;             /* ftp_data_state */
  u32 _b_connected;
  u32 _b_eof_check;       /* the last buffer waits for the server's close at the file's end */
  u32 _b_open_after_close;/* a new data connection was asked for while the old one closed */
};

struct ftp_data_pipe {
  struct data_pipe _data_pipe; /* kind 203 */
  struct ftp_resource* _res;
  struct ftp_reply _reply;
  struct ftp_data _data;
  char _data_host[128];
  u16 _data_port;
  ob_sockaddr _ctrl_peer;      /* the control connection's peer: the data connections go there */
  u64 _total_recv;
  s32 _ctrl_state;             /* ftp_ctrl_state */
  u32 _last_error;
  s32 _ctrl_socket;
  u32 _buffer_timer_id;
  u32 _file_size_timer_id;
  u32 _b_has_range;
  u32 _b_wait_buffer;
  u32 _b_connected;
  u32 _b_wait_file_size;
  u32 _b_closing;
  char* _cmd;                  /* heap */
  u32 _cmd_capacity;
  u32 _last_cmd;               /* ftp_cmd */
  struct speed_calculator _speed_meter;
  u32 _format_step;            /* url_convert_format step of the current retry; 9 none left */
  u32 _b_format_retry;
  u32 _ranges_per_take;
  char _eof_probe[1];          /* the receive that waits for the close at the file's end */
  /* The table of the interface the data buffer was lent through, kept when a close clears the
   * interface: the buffer goes back through it when the record is destroyed. */
  struct pipe_function_table* _lender_table;
};

/* ---- module ---- */

int init_ftp_pipe_module(void);
int uninit_ftp_pipe_module(void);

/* ---- resources ---- */

/* 10247 for a missing URL, a length of 0 or 1024 and more, one that does not parse, a scheme
 * other than ftp, a query, or no file name; 1025 without a record. An origin gets level 255. */
struct cm_kind_ops;
/* The kind's entry in the connect manager's kind table (cm_kind_table.h), registered by the
 * module's start; a test that runs the connect manager without the module registers it itself. */
extern const struct cm_kind_ops ftp_kind_ops;

int ftp_resource_create(const char* url, u32 url_len, u32 is_origin, struct ftp_resource** out);
/* 10246 for another kind; clears *res. */
int ftp_resource_destroy(struct ftp_resource** res);
s32 ftp_resource_get_file_name(struct ftp_resource* res, char* buffer, u32 size, u32 must);
u32 ftp_resource_is_support_range(struct ftp_resource* res);

/* ---- pipes (10243 for a null or non-FTP pipe, 10248 while closing) ---- */

int ftp_pipe_create(void* data_manager, struct resource* res, struct data_pipe** out);
int ftp_pipe_open(struct data_pipe* pipe);
int ftp_pipe_close(struct data_pipe* pipe);
int ftp_pipe_change_ranges(struct data_pipe* pipe, const struct range* r);
int ftp_pipe_get_speed(struct data_pipe* pipe);
int ftp_pipe_destroy(struct data_pipe* pipe);

/* Readings for owners and checks. */
s32 ftp_pipe_get_ctrl_state(const struct data_pipe* pipe);
u32 ftp_pipe_get_last_error(const struct data_pipe* pipe);
u32 ftp_pipe_records_in_use(void);
/* How long a pipe at this speed (B/s) waits before it asks again for a data buffer. */
u32 ftp_pipe_buffer_retry_ms(u32 speed);

/* ---- reply parsing, for checks ---- */

/* The code of a reply line (3 digits alone, or 3 digits, a space and text); 0 for any other
 * line (a continuation of a multi-line reply). *text points behind the code's space. */
u32 ftp_parse_line(const char* line, u32 len, const char** text, u32* text_len);
/* A 227 text: the host (4 numbers joined by '.') and the port. 10268 or 10269. */
int ftp_parse_pasv(const char* text, u32 len, char* host, u32 host_size, u16* port);
/* A SIZE answer (spaces trimmed): decimal digits that fit 64 bits, else 10267. */
int ftp_parse_size(const char* text, u32 len, u64* size);
/* The "(N bytes)" of a 125 or 150 text: 1 with the number, 0 when the text holds none, 10271
 * for a malformed or overlong number. */
int ftp_parse_150_size(const char* text, u32 len, u64* size);

#endif
