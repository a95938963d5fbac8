/* What the parts of the service API share: the loaded flag, the common prologue and the
 * posting of a call record. */
#ifndef KOM_BUILD_EM_KOM_API_INTERNAL_H
#define KOM_BUILD_EM_KOM_API_INTERNAL_H

#include "kom/em_common/em_post.h"

struct em_service_modules;
/* The service's modules: those built so far, stand-ins for the rest (kom_init's default). */
const em_service_modules* kom_service_modules(void);

/* 1 between a successful kom_init and kom_uninit. */
int kom_is_loaded(void);
/* -1 unloaded; the critical error word when set (268435455 as -1); else 0. */
int kom_prologue(void);

/* A handler that a later part of the service brings; until then its call answers -1. */
#define KOM_NOT_YET(handler) static_cast<em_handler>(nullptr)

/* Posts the record and waits: the handler's answer, 268435455 as -1; -1 without a handler. */
template <class Para>
int kom_call(em_handler handler, Para* para) {
  if (!handler) return -1;
  para->_head._event = nullptr;
  para->_head._result = 0;
  return OB_PASS_UP(em_post_function(handler, &para->_head));
}

/* The same without waiting (the record is copied). */
template <class Para>
int kom_call_unlocked(em_handler handler, Para* para) {
  if (!handler) return -1;
  para->_head._event = nullptr;
  para->_head._result = 0;
  return OB_PASS_UP(em_post_function_unlock(handler, &para->_head, sizeof(*para)));
}

#endif
