// PUT, DELETE and MKCOL: each returns 0 when it answered, else the status of
// the error answer still to be sent.
#pragma once

class dav_request;

int dav_put(dav_request& request);
int dav_delete(dav_request& request);
int dav_mkcol(dav_request& request);
