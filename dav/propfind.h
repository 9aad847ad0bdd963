// PROPFIND and REPORT: the shared frame (prologue, body, Depth) and the
// plain WebDAV answers.
#pragma once
#include "server/handler_result.h"
#include <cstdint>
#include <string_view>

class dav_request;

// The Depth header: 0 when absent, -1 for "infinity" (any letter case), the
// leading decimal digits otherwise (text without digits counts as 0).
// False when the number is out of range.
bool parse_depth(std::string_view text, int32_t& depth);

// PROPFIND and REPORT: each runs the frame around its answer and sends a
// successful answer; 0 when answered, else the status of the error answer
// still to be sent.
handler_result dav_propfind(dav_request& request);
handler_result dav_report(dav_request& request);
