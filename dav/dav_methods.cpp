// The rows of the DAV methods in the server's method table. Nothing includes
// this file: the program adds the rows once at start-up, and each names the
// function that handles its method, run by the one DAV request class.
#include "dav/copy_move.h"
#include "dav/dav_requests.h"
#include "dav/lock_unlock.h"
#include "dav/propfind.h"
#include "dav/proppatch.h"
#include "dav/put_delete_mkcol.h"
#include "server/method_table.h"

namespace {

template <dav_handler Handler>
std::unique_ptr<http_request> handled_by(cl::sh_ptr<response_headers> h) {
    return std::make_unique<dav_request>(std::move(h), Handler);
}

} // namespace

void add_dav_methods() {
    // In the order "Allow" names them. Every one may block: each reads or
    // writes the tree, most read a body.
    static constexpr method_row rows[] = {
        {.name = "PROPFIND", .make = handled_by<dav_propfind>, .may_block = true},
        {.name = "COPY", .make = handled_by<dav_copy>, .may_block = true},
        {.name = "REPORT", .make = handled_by<dav_report>, .may_block = true},
        {.name = "PUT", .make = handled_by<dav_put>, .may_block = true, .changes_target = true},
        {.name = "MKCOL", .make = handled_by<dav_mkcol>, .may_block = true, .changes_target = true},
        {.name = "PROPPATCH", .make = handled_by<dav_proppatch>, .may_block = true},
        {.name = "LOCK", .make = handled_by<dav_lock>, .may_block = true},
        {.name = "UNLOCK", .make = handled_by<dav_unlock>, .may_block = true},
        {.name = "DELETE",
         .make = handled_by<dav_delete>,
         .may_block = true,
         .changes_target = true},
        {.name = "MOVE", .make = handled_by<dav_move>, .may_block = true, .changes_target = true},
    };
    add_methods(rows, std::size(rows));
}
