// The one request class of the WebDAV, CalDAV and CardDAV methods. Each
// method is a row of the server's method table (dav/dav_methods.cpp adds
// them at start-up) naming the function that handles it; the request runs
// that function on a pool thread.
#pragma once
#include "server/http_request.h"

#include <cstdint>
#include <memory>
#include <string>

class dav_request;

// A DAV method's handler: answered, else the status of the error
// answer still to be sent (or continues_on_runner, when it waits for the
// body its client holds back).
using dav_handler = handler_result (*)(dav_request& request);

// The handlers evaluate the conditional headers of their target like GET
// does, so the request shares its condition code.
class dav_request : public http_get_request {
  public:
    dav_request(cl::sh_ptr<response_headers> headers, dav_handler handler);
    ~dav_request() override;
    handler_result handle() override;
    // Once its body is in, the request is decided again from the start: the
    // target may have changed meanwhile, and the login verified is not
    // asked again.
    handler_result resume() override;

    // What the handlers that read an XML body and answer in XML keep.
    std::string answer; // collects the response body
    std::string body;   // the request body as read
    int32_t depth = 0;  // -1 for "infinity"
    std::string method; // REQUEST_METHOD
    // The folder of the authenticated user's collections; empty when no user
    // is known.
    std::wstring user_folder;
    std::unique_ptr<auth_info> auth;

  private:
    dav_handler handler_;
};

// Adds the DAV methods to the server's method table; once, at start-up.
void add_dav_methods();
