#pragma once
// The encoder worker program (tarvex_encoder): started by the server's
// encoder proxy with "--id=", "--stream=", "--encoder=", "--codec=" and
// "--type=", it runs one encoder over the worker pipes of that id until the
// server closes the frame pipe or a stop signal arrives.
//
// Exit codes: 0 the message loop ran, whatever ended it; 1 the stop signals
// could not be taken over; 255 (-1) a bad id, no log pipe, no codec
// libraries, an unknown type or a failed connection.
int EncoderWorkerMain(int argc, char** argv);
