#pragma once
// The process entry of the streaming server and its stop paths.

// Exit codes: 0 ran and stopped, 1 configuration or fatal start-up failure,
// 2 bad command line or "--version", 3 main log cannot be opened.
int ProgramMain(int argc, char** argv);

// Constructs, publishes, prepares, runs, shuts down and destroys the server.
void RunServer();

// The one stop request path, callable from any thread.
void StopServer();
