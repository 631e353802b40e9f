#pragma once
// The process entry of the streaming server and its stop paths.

// Exit codes: 0 ran and stopped, 1 configuration or fatal start-up failure
// (also a thread that could not be started), 2 bad command line or
// "--version", 3 main log cannot be opened.
int ProgramMain(int argc, char** argv);

// Builds the start table, then constructs, publishes, prepares, runs, shuts
// down and destroys the server. Returns the exit code (0, or 1 when preparing
// failed or start-up gave up).
int RunServer();

// The one stop request path, callable from any thread.
void StopServer();
