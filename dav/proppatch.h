// PROPPATCH: the Windows times and attributes of a file or folder are the
// only properties kept; every other property is refused in the answer.
#pragma once
#include "platform/win32/time.h"
#include "server/handler_result.h"

#include <cstdint>
#include <string>

class dav_request;

// 0 when answered, else the status of the error answer still to be sent.
handler_result dav_proppatch(dav_request& request);

// The times given (0: leave unchanged) of an open file; the creation time is
// kept with the stored attributes. False with errno set when a change was
// refused.
bool set_file_times(int fd, win32::filetime creation, win32::filetime access,
                    win32::filetime write);
