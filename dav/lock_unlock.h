// LOCK and UNLOCK: 0 when answered, else the status of the error answer.
#pragma once
#include "server/handler_result.h"

class dav_request;

handler_result dav_lock(dav_request& request);
handler_result dav_unlock(dav_request& request);
