/* The URL object: a URL taken apart into a fixed-size record, and the functions that work on
 * URL texts (percent-decoding and -encoding, the encode-mode guess and the retry conversions of
 * a request path, the file name that a URL names, the URL hash).
 *
 * The engine parses each source URL once (ob_url_to_object) and uses the parts: host and port to
 * connect, path for the request line, directory and file name to name the downloaded file, the
 * suffix to decide whether a link names a downloadable file, and the encode modes to retry a
 * request with a differently encoded path (url_convert_format).
 *
 * Threads: every function may be called from any thread; none keeps state. A url_object belongs
 * to its caller and may be copied by value: the directory and the file name are kept as offsets
 * into the object's own path (read them with url_object_dir and url_object_file_name).
 * Ownership: callers own every buffer; nothing is allocated.
 * Failure: -1 unless said otherwise. Every write is bounded by the size given, terminator
 * included; a failed call leaves its output cleared or as documented per call. */
#ifndef OB_URL_H
#define OB_URL_H

#include "common/ob_define.h"

#define MAX_URL_LEN 1024
#define MAX_USER_NAME_LEN 64
#define MAX_PASSWORD_LEN 64
#define MAX_HOST_NAME_LEN 128
#define MAX_URL_SUFFIX_LEN 16
#define MAX_FILE_NAME_BUFFER_LEN 504
#define MAX_CID_LEN 20

/* Scheme types: indexes into g_url_type. The parser produces only http, ftp and https. */
enum url_schema_type {
  URL_TYPE_HTTP = 0,
  URL_TYPE_FTP = 1,
  URL_TYPE_MMS = 2,
  URL_TYPE_HTTPS = 3,
  URL_TYPE_MMST = 4,
  URL_TYPE_PEER = 5,
  URL_TYPE_RTSP = 6,
  URL_TYPE_RTSPT = 7,
  URL_TYPE_FTPS = 8,
  URL_TYPE_SFTP = 9,
  URL_TYPE_UNKNOWN = 10
};

/* How a part of a URL is written; the odd modes are the percent-escaped forms. */
enum url_encode_mode {
  UEM_ASCII = 0,
  UEM_ESCAPED_ASCII = 1,
  UEM_GBK = 2,
  UEM_ESCAPED_GBK = 3,
  UEM_BIG5 = 4,
  UEM_ESCAPED_BIG5 = 5,
  UEM_UTF8 = 6,
  UEM_ESCAPED_UTF8 = 7,
  /* url_convert_format's mode word when no further variant exists */
  UEM_NO_MORE = 9
};

typedef struct url_type_entry {
  const char* scheme; /* "http://" ... */
  u32 default_port;
} url_type_entry;

/* 0 "http://" 80, 1 "ftp://" 21, 2 "mms://" 1755, 3 "https://" 443, 4 "mmst://" 1755,
 * 5 "peer://" 3077, 6 "rtsp://" 554, 7 "rtspt://" 554, 8 "ftps://" 21, 9 "sftp://" 80,
 * 10 "UNKNOWN" 80. */
extern const url_type_entry g_url_type[11];

typedef struct url_object {
  u32 type;                       /* enum url_schema_type: 0, 1 or 3 */
  char user[MAX_USER_NAME_LEN];   /* percent-decoded */
  char password[MAX_PASSWORD_LEN];
  char host[MAX_HOST_NAME_LEN];
  u32 port;                       /* the URL's, else the scheme's default */
  char path[MAX_URL_LEN];         /* from the first '/' after the host, as written, without the
                                   fragment; "/" when none ("/?q" for a query after the host) */
  u32 dir_offset;                 /* directory: path + dir_offset, dir_len bytes; 0 and 0 when */
  u32 dir_len;                    /*   the file name follows the first '/' */
  u32 file_name_offset;           /* file name: path + file_name_offset, file_name_len bytes; */
  u32 file_name_len;              /*   both 0 when the URL names no file */
  char suffix[MAX_URL_SUFFIX_LEN]; /* with its '.'; ".html" when no file (not for ftp) */
  u32 dir_encode_mode;            /* enum url_encode_mode */
  u32 file_name_encode_mode;
  s32 has_query;                  /* 1 when the path holds a '?' after a '/' */
  s32 is_binary_file;             /* 1 when the suffix is one of the binary suffixes */
} url_object;

/* The directory and the file name of an object; null when the object has none. */
const char* url_object_dir(const url_object* url);
const char* url_object_file_name(const url_object* url);

/* ---- parsing ---- */

/* Parses the URL that the text is (leading blanks aside): it must begin with "http://",
 * "https://" or "ftp://" (any case); a scheme further on, as in a query's "next=http://...",
 * never makes the text a URL of that scheme (ob_find_url_head finds URLs inside free text).
 * The host is a name (one label, like "localhost", or dotted) or an IPv6 literal in brackets,
 * kept with its brackets; a port is 1 to 65535 in digits; a query may follow the host directly
 * (the path is then "/" followed by it); a fragment ('#' on) is dropped. 0, or -1 when the text
 * is not a URL it accepts (length outside 9..1023, another scheme, a bad host, port or part);
 * the object is then unspecified. */
s32 ob_url_to_object(const char* text, u32 length, url_object* url);
/* The first 9 characters, lower-cased, contain "http://" (0), else "ftp://" (1), else
 * "https://" (3); else, and for texts shorter than 9, 10. */
u32 ob_get_url_type(const char* text, u32 length);
/* The first "http://", "ftp://" or "https://" (searched in that order, any case) that begins
 * more than 9 characters before the end; null when none or the text is shorter than 9. */
const char* ob_find_url_head(const char* text, u32 length);
/* 0 for a one-label host, a dotted one whose first '.' is not its first character and is
 * followed by at least one character, or an IPv6 literal in brackets; else -1. */
s32 ob_url_check_host(const char* host);
/* Replaces the path (1..1023 characters, a fragment dropped) and recomputes directory, file
 * name, modes, flags and suffix. */
s32 ob_url_object_set_path(url_object* url, const char* path, u32 length);
/* Recomputes the suffix and the binary flag of the object. Answers 0. */
s32 ob_get_file_suffix(url_object* url);

/* ---- percent-decoding and -encoding ---- */

/* Decodes every %XX of the NUL-terminated text into the buffer (cleared first). Answers the
 * number of escapes decoded; -1 for a null pointer, and -1 with the buffer cleared when the
 * output (with its terminator) does not fit in size. */
s32 url_object_decode_ex(const char* text, char* buffer, u32 size);
/* The same, but escapes of $ & + , / : ; = ? @ stay encoded; -1 also when the buffer is not
 * larger than the text. */
s32 url_object_decode(const char* text, char* buffer, u32 size);
/* Escapes as upper-case %XX: space " # < > [ \ ] ^ ` { | } ~, control characters, 127 and every
 * byte from 128; a '%' that begins a valid escape is kept, any other '%' becomes %25. Answers
 * the number of escapes written; -1 for a null pointer, when the buffer is not larger than the
 * text or when the result with its terminator does not fit (the buffer is then cleared). */
s32 url_object_encode(const char* text, char* buffer, u32 size);

/* ---- encode modes and the retry conversions ---- */

/* The encode mode of a part (enum url_encode_mode): the code page of its decoded form (GBK 2,
 * BIG5 4, UTF-8 6, ASCII 0), plus 1 when escapes were decoded. */
u32 url_get_encode_mode(const char* text, u32 length);
/* The next variant of a path after the one in *mode: on success the buffer (cleared to size)
 * holds it and *mode its mode; else *mode becomes 9 and the answer is -1. */
s32 url_convert_format(const char* url, u32 length, char* buffer, u32 size, u32* mode);
/* One numbered step: 1 decode, 2 encode, 3 decode + GBK to UTF-8 + encode, 4 decode + GBK to
 * UTF-8, 5 decode + UTF-8 to GBK + encode, 6 decode + UTF-8 to GBK, 7 decode + BIG5 to UTF-8 +
 * encode, 8 decode + BIG5 to UTF-8. 0, or -1 for another step or a failed or empty step. */
s32 url_convert_format_to_step(const char* url, u32 length, char* buffer, u32 size, u32 step);

/* ---- file names ---- */

/* The binary suffixes (with their '.'), in the order they are searched. */
#define OB_BINARY_SUFFIX_COUNT 56
extern const char* const OB_BINARY_SUFFIXES[OB_BINARY_SUFFIX_COUNT];
/* Lower-cases the text in place; 1 when one of the binary suffixes occurs anywhere in it (the
 * first in table order wins and is copied to suffix, 16 bytes, when given), else 0. */
s32 ob_is_binary_file(char* text, char* suffix);
/* The file name (buffer of 504 bytes) that the URL names: its file part decoded and made valid,
 * or the host followed by ".html". 0, or -1 for bad arguments or a URL that does not parse. */
s32 ob_get_file_name_from_url(const char* url, u32 length, char* name);
/* Decodes a file name (buffer of 504 bytes) in place and gives it the suffix when its own
 * extension is missing, too short or different. 1, or 0 for an empty name or a failed decode. */
s32 ob_decode_file_name(char* name, const char* suffix);
/* Replaces the characters that file names may not hold by '_' in the name (buffer of 504 bytes)
 * and in the suffix, then appends the suffix when the name lacks that extension; an empty name
 * becomes "UNKNOWN_FILE_NAME". Answers 0. */
s32 ob_get_valid_name(char* name, char* suffix);

/* ---- derived forms ---- */

/* 1 when the NUL-terminated URL parses and has a user, else 0. */
s32 ob_is_url_has_user_name(const char* url);
/* The URL without credentials and with its path decoded (url_object_decode): scheme, host,
 * ":port" unless the default, path; trailing white space trimmed. The buffer must hold at least
 * 1024 bytes. 0 when the result equals the input, else the number of escapes decoded (1 when
 * none); -1 on failure. */
s32 url_object_to_noauth_decode_string(const char* url, char* buffer, u32 size);
/* The URL without credentials, its path as written: scheme, host, ":port" unless the
 * default, path. The buffer must hold at least 1024 bytes. 0, or -1 when the URL does not
 * parse (the buffer is then cleared). */
s32 url_object_to_noauth_string(const char* url, char* buffer, u32 size);
/* The text with every space, control byte and 127 written as an upper-case %XX escape, so
 * that it can stand in a request line; other bytes stay. The output (size bytes) is
 * terminated; *out_len gets its length. -1 for a null pointer or when the result with its
 * terminator does not fit. */
s32 url_escape_for_request_line(const char* text, u32 length, char* out, u32 size,
                                u32* out_len);
/* ELF hash of the first n characters (read as signed bytes), masked to 31 bits. -1 for a null
 * text or n = 0. The DNS cache hashes host names with it. */
s32 ob_get_url_hash_value(const char* text, u32 n, u32* hash);
/* Sum of the first n characters read as signed bytes; -1 for a null text or one shorter than n. */
s32 ob_get_url_sum(const char* text, u32 n, s32* sum);
/* 1 when the host (of the URL) is a dotted IPv4 address in a private range, else 0. */
s32 ob_check_if_in_nat_url(const char* url);
s32 ob_check_if_in_nat_host(const char* host);
/* A LAN URL whose last path component is "<40 hex digits>_<decimal size>.<suffix>" (not ".png",
 * not an all-zero id): the content id and the size. 0 or -1. */
s32 ob_get_cid_filesize_from_lan_url(const char* url, u8* cid, u64* size);
/* A video URL "http://host/<cid>/<gcid>/<hex size>.../<name>": the ids, the size (accumulated
 * onto *size) and the name (504 bytes). 0, -1 or the id decoder's error. */
s32 ob_parse_pomoro_vod_url(const char* url, u32 ignored, u8* cid, u8* gcid, u64* size,
                            char* name);

#endif
