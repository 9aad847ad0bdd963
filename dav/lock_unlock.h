// LOCK and UNLOCK: 0 when answered, else the status of the error answer.
#pragma once

class dav_request;

int dav_lock(dav_request& request);
int dav_unlock(dav_request& request);
