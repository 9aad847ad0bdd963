/*
 * Answers the access question by chaining steps. The public decide_* functions find or receive a
 * configuration. decide_on refuses with 403 for a missing configuration, one outside the root, a
 * blocked path, a forbidden access-file use or a failed Require. settle_login then runs an
 * access_checker and copies its status, headers and record into the answer. decide_access_config
 * keeps a count of the configuration in the answer, while decide_access_held relies on the
 * caller's. answer_refusal sends a 401 or returns the status for the caller, and record_login
 * stores a granted login on the request.
 */
#include "server/access/access_decision.h"

#include "core/text.h"
#include "core/trace.h"
#include "server/access/blocklist.h"
#include "server/config/config_cache.h"
#include "server/http_request.h"
#include "server/method_table.h"
#include "server/req_info.h"
#include "server/request_processor.h"
#include "server/server_dirs.h"
#include "server/server_services.h"

// The method comes from the request_method slot, else the parsed method. The verified login is the
// one given, else the request's own record.
access_client access_client_of(const http_request& request, const auth_info* verified) {
    access_client c;
    if (request.data) {
        c.authorization = request.data->header(http_header_authorization);
        c.uri = request.data->raw_url;
    }
    if (request.info) c.method = request.info->get(req_info::slot::request_method);
    if (c.method.empty() && request.data) c.method = request.data->method;
    c.info = request.info.get();
    c.verified = verified ? verified : request.info ? request.info->login.get() : nullptr;
    return c;
}

bool is_access_file(const config_info& config, const std::wstring& path) {
    // Trailing slashes go first, so "/a/.htaccess/" is judged by ".htaccess".
    std::wstring_view name = path;
    while (!name.empty() && name.back() == L'/')
        name.remove_suffix(1);
    const std::size_t slash = name.rfind(L'/');
    if (slash != std::wstring_view::npos) name.remove_prefix(slash + 1);
    return config.names_access_file(name);
}

// Example: public_dir "/srv/www/" gives root "/srv/www". Then "/srv/www/a/b" gives "/a/b" and
// "/srv/www" gives "/". "/srv/wwwx/a" gives empty, because the character after the root is not
// '/'. An empty root refuses every path.
std::wstring url_path_of_local(const std::wstring& local_path) {
    std::wstring root = public_dir();
    while (!root.empty() && root.back() == L'/')
        root.pop_back();
    if (root.empty() || local_path.size() < root.size() ||
        local_path.compare(0, root.size(), root) != 0)
        return std::wstring();
    if (local_path.size() == root.size()) return L"/";
    if (local_path[root.size()] != L'/') return std::wstring();
    return local_path.substr(root.size());
}

namespace {

// The login step for cfg, which the answer or its caller holds.
void settle_login(const access_client& client, std::string_view method, const config_info* cfg,
                  access_answer& a) {
    // decide_login reaches this without decide_on, so the null test is repeated here.
    if (!cfg) {
        a.status = 403;
        return;
    }
    // Clears the 403 that decide_on preset.
    a.status = 0;
    // The client's own method wins, since a Digest answer names the request's method.
    const auth_target target{client.method.empty() ? method : client.method, client.uri};
    const auto settle = [&a](access_checker& check) {
        if (!check.result()) {
            // A refusing checker without a status still yields 401.
            a.status = static_cast<int>(check.status_code() ? check.status_code() : 401);
            a.challenge = check.take_challenge_headers();
        } else {
            a.success = check.take_success_headers();
        }
        a.auth_applies = check.auth_applies();
        a.already_done = check.already_done();
    };
    // The two constructors differ, so each branch builds its own checker.
    if (client.verified) {
        access_checker check(cfg, a.auth, client.authorization, *client.verified, &target);
        settle(check);
    } else {
        access_checker check(cfg, a.auth, client.authorization, nullptr, &target);
        settle(check);
    }
}

// Every step of the decision but the count: a holds one, or the caller
// holds the configuration for longer than the answer's decision takes.
void decide_on(const access_client& client, std::string_view method, const config_info* config,
               access_use use, access_answer& a) {
    // Preset so each early return below refuses.
    a.status = 403;
    // No configuration: a blocked folder on the way, or a name no file may have.
    if (!config) return;
    const config_info& c = *config;
    if (!config_inside_root(c)) return;
    if (is_blocked(c.local_path)) return;
    // An access file itself is only read, through the login its folder asks
    // for (always one).
    if ((use == access_use::member || !method_reads(method)) && is_access_file(c, c.local_path))
        return;
    if (!check_require(method, c, client.info)) return;
    settle_login(client, method, config, a);
}

} // namespace

access_answer decide_access_config(const access_client& client, std::string_view method,
                                   cl::sh_ptr<config_info> config, access_use use) {
    access_answer a;
    // The answer holds the count before decide_on uses the raw pointer.
    a.config = std::move(config);
    decide_on(client, method, a.config.get(), use, a);
    return a;
}

std::unique_ptr<access_answer> decide_access_held(const access_client& client,
                                                  std::string_view method,
                                                  const config_info* config, access_use use) {
    auto a = std::make_unique<access_answer>();
    decide_on(client, method, config, use, *a);
    return a;
}

access_answer decide_login(const access_client& client, std::string_view method,
                           cl::sh_ptr<config_info> config) {
    access_answer a;
    a.config = std::move(config);
    settle_login(client, method, a.config.get(), a);
    return a;
}

access_answer decide_access(const access_client& client, std::string_view method,
                            const std::wstring& url_path, access_use use) {
    // The lookup takes the method as UTF-16, but the UTF-8 method goes on to the decision.
    const std::wstring method_w = cl::utf8_to_utf16(std::string(method));
    return decide_access_config(client, method, server_config::config_for_path(url_path, method_w),
                                use);
}

access_answer decide_access_local(const access_client& client, std::string_view method,
                                  const std::wstring& local_path, access_use use) {
    const std::wstring url = url_path_of_local(local_path);
    // A path outside the root gets 403 without any lookup.
    if (url.empty()) {
        access_answer a;
        a.status = 403;
        return a;
    }
    return decide_access(client, method, url, use);
}

access_answer decide_access_url(const access_client& client, std::string_view method,
                                std::string_view url, access_use use) {
    const std::wstring method_w = cl::utf8_to_utf16(std::string(method));
    return decide_access_config(client, method, server_config::config_for_url(url, method_w), use);
}

std::string challenge_text() {
    // Words for a person: the challenge itself travels in the headers, and
    // its nonce has no business in a page a browser may show or keep.
    return "You need to log in to see this page.\n";
}

handler_result answer_refusal(http_request& request, const access_answer& answer) {
    // Only a 401 is answered here; a status of 0 maps to 403.
    if (answer.status != 401) return answer.status ? answer.status : 403;
    // Recorded even on refusal, so the log shows the name that was tried.
    if (request.info) request.info->user_name = answer.auth.user_name; // who tried
    request.headers->add_all(*answer.challenge);
    request.headers->add("Content-Type", std::string(own_text_type));
    request.text_body = challenge_text();
    request.send_simple_response(401);
    return handler_result::answered;
}

void record_login(http_request& request, const access_answer& answer,
                  const std::wstring& transfer_file) {
    if (request.info) {
        request.info->user_name = answer.auth.user_name;
        set_cgi_auth_variables(answer.auth, *request.info);
    }
    request.headers->add_all(*answer.success);
    connection_entry none;
    // Without req_info, connection id 0 and an empty connection_entry are passed.
    the_transfer_registry().set_transfer_file(request.info ? request.info->connection_id : 0,
                                              request.info ? request.info->connection : none,
                                              transfer_file, answer.auth.user_name);
}
