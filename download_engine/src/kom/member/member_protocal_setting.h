/* The account protocol's settings in the service's store (a missing key is stored with its
 * default). Every host defaults to the service's "localhost"; the membership information
 * server's host and port, and the modulus of the password step, are settings too.
 *
 * Threads: the service thread (the store locks itself). */
#ifndef KOM_MEMBER_MEMBER_PROTOCAL_SETTING_H
#define KOM_MEMBER_MEMBER_PROTOCAL_SETTING_H

#include "common/ob_define.h"

#define MEMBER_HOST_FIELD 256

struct member_settings {
  char _main_host[MEMBER_HOST_FIELD];
  u32 _main_port;          /* "member.main_server_port", 80 */
  char _portal_host[MEMBER_HOST_FIELD];
  u32 _portal_port;        /* 80 */
  char _vip_main_host[MEMBER_HOST_FIELD];
  u32 _vip_main_port;      /* 8001, kept; no request uses it */
  char _vip_portal_host[MEMBER_HOST_FIELD];
  u32 _vip_portal_port;    /* 80 */
  char _vip_info_host[MEMBER_HOST_FIELD];
  u32 _vip_info_port;      /* "member.vip_info_server_port", 8001 */
  char _modulus[MEMBER_HOST_FIELD]; /* "member.rsa_modulus", MEMBER_DEFAULT_MODULUS */
};

/* Reads every key; the first error of the store (the values read stay). */
int member_read_settings(member_settings* out);

#endif
