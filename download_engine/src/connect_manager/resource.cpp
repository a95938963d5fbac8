/*
 * Sets up and accesses the common head of a resource record in place, allocating nothing; only
 * init_resource_info tests its pointer, so the getters and setters need a non-null record.
 */
#include "connect_manager/resource.h"

int init_resource_info(resource* res, u32 kind) {
  if (res == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Field by field: the level belongs to the creator, which may have set it already.
  res->_resource_type = kind;
  res->_resource_state = RESOURCE_IDLE;
  res->_retry_time = 0;
  // A kind that wants another limit must set it after this call, which overwrites it.
  res->_max_retry_time = RESOURCE_DEFAULT_MAX_RETRY_TIME;
  res->_retry_wait = 0;
  res->_last_failed_time = 0;
  res->_pipe_num = 0;
  res->_connecting_pipe_num = 0;
  res->_max_speed = 0;
  res->_err_code = 0;
  res->_retry_score = 0;
  res->_error_blocks = 0;
  res->_is_selected = 0;
  res->_global_wrap = nullptr;
  res->_new_units = 0;
  res->_revived = 0;
  return SUCCESS;
}

// Init acquires nothing, so there is nothing to release here.
int uninit_resource_info(resource* /*res*/) { return SUCCESS; }

u32 get_resource_type(const resource* res) { return res->_resource_type; }

// Stores the state unconditionally: even RESOURCE_ABANDON can be overwritten.
int set_resource_state(resource* res, u32 state) {
  res->_resource_state = state;
  return SUCCESS;
}

u32 get_resource_state(const resource* res) { return res->_resource_state; }

int set_resource_err_code(resource* res, u32 code) {
  res->_err_code = code;
  return SUCCESS;
}

// Pre-increment: the first call after init answers 1.
s32 inc_resource_error_times(resource* res) { return ++res->_error_blocks; }

int set_resource_level(resource* res, u32 level) {
  res->_level = level;
  return SUCCESS;
}

u32 get_resource_level(const resource* res) { return res->_level; }

int set_resource_max_retry_time(resource* res, u32 times) {
  res->_max_retry_time = times;
  return SUCCESS;
}
