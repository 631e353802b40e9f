#pragma once
// The hand-off of play sessions to a sender-thread pool: the accepting
// thread (RTMP listener, RTSP server, HTTP worker after a websocket upgrade)
// packs what it knows of the connection into a context record and pushes
// it; whichever thread of the pool pops it first serves the session until
// it ends.
//
// A context record has an `int socket` member, -1 in a default-constructed
// record: Push refuses a negative socket (0 is a valid descriptor) and a
// full queue, and Pop on an empty queue gives a record with socket -1.
// Everything else in the record belongs to the protocol that fills it.
#include "core/server/requests_queue.h"

template <class Context>
using SessionContextQueue = RequestsQueue<Context>;
