// LOCK and UNLOCK: answered, else the status of the error answer.
#pragma once
#include "server/handler_result.h"

class http_lock_unlock_request;

handler_result dav_lock_unlock(http_lock_unlock_request& request);
