#pragma once
// A raw audio frame body (worker pipe message type 11) as the NDI and Dante
// readers receive it: the same fields and checks as the frame pipe's own
// audio frames, read from a received body into a new reference-counted
// buffer of the frame.
#include "workers/named_pipe_reader.h"

// body: a reader over the message body (NamedPipeReader::Attach with a
// memory source). False, with nothing but the frame's fields touched, for a
// short body, a body whose planes cannot hold its samples, more planes than
// an AVFrame points to, or a failed allocation; the caller drops the message.
bool ReadRawAudioFrame(NamedPipeReader& body, AVFrame* frame, AVRational& time_base);
