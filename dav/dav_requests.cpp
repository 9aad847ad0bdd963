/*
 * Both handle and resume run the handler function the request was built with, so a resumed request
 * starts its handler over from the beginning.
 */
#include "dav/dav_requests.h"

#include "server/access/access_checker.h"

dav_request::dav_request(cl::sh_ptr<response_headers> h, dav_handler handler)
    : http_get_request(std::move(h), mode_get), handler_(handler) {}

dav_request::~dav_request() = default;

handler_result dav_request::handle() {
    return handler_(*this);
}

handler_result dav_request::resume() {
    return handler_(*this);
}
