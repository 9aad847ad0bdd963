// The methods this server answers, one row each: what handles the method
// (the request class its row makes; a DAV row makes the one DAV request
// with the function that handles its method), whether its handling may block
// (the request then leaves the event loop that read it for a pool thread),
// whether it only reads its target and whether it changes it. "Allow" names
// the rows in their order. The server's own methods are rows from the start;
// a folder above the server adds the methods it handles at start-up, before
// the first request (the DAV methods: dav/dav_methods.cpp).
#pragma once
#include "core/ref_cnt.h"

#include <memory>
#include <string>
#include <string_view>

class http_request;
class response_headers;

struct method_row {
    std::string_view name; // as the client must spell it
    std::unique_ptr<http_request> (*make)(cl::sh_ptr<response_headers> headers);
    bool may_block;
    // Reads its target and changes nothing: a request of it for an access
    // file itself is answered by the login its folder asks for, where one of
    // any other method is refused.
    bool reads = false;
    // Makes, replaces or removes the name it is sent to when it succeeds: the
    // configuration built for the request no longer holds once it is done.
    bool changes_target = false;
};
// The DAV compliance classes the rows of the program offer, as OPTIONS
// names them: only what is served (ACL is answered 405).
inline constexpr std::string_view dav_compliance = "1, 2, 3, calendar-access, addressbook";
// Whether the method is a row that only reads (false for one the server
// does not answer).
bool method_reads(std::string_view name);
// Whether the method is a row that changes its target. Asked by the
// configuration cache, which is given the method in any letter case.
bool method_changes_target(std::wstring_view name);

// Adds rows after those there (a name already there keeps its first row).
// Called at start-up before any request, and by tests.
void add_methods(const method_row* rows, std::size_t count);
// The row of a method, null for one the server does not answer.
const method_row* find_method(std::string_view name);
// The names of every row, in order, separated by "," (the "Allow" value).
const std::string& allow_list();
