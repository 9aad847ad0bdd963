// PUT, DELETE and MKCOL: each returns 0 when it answered, else the status of
// the error answer still to be sent.
#pragma once
#include "server/handler_result.h"

class dav_request;

handler_result dav_put(dav_request& request);
handler_result dav_delete(dav_request& request);
handler_result dav_mkcol(dav_request& request);
