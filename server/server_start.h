// Start and stop of the HTTP server, called by the program shell: start once
// on the main thread during start-up, stop once during shut-down.
#pragma once

// False when the server cannot serve (no type library, or a listener that
// could not be opened; the reason is in the error trace): the caller ends
// the program after server_stop.
bool server_start();
// Why the last server_start failed, when a listener could not be opened.
enum class listen_failure { none, port, certificate, other };
listen_failure server_listen_failure();
void server_stop();
