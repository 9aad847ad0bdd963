// PUT, DELETE and MKCOL: each returns 0 when it answered, else the status of
// the error answer still to be sent.
#pragma once
#include "server/handler_result.h"

class http_put_request;
class http_delete_request;
class http_mkcol_request;

handler_result dav_put(http_put_request& request);
handler_result dav_delete(http_delete_request& request);
handler_result dav_mkcol(http_mkcol_request& request);
