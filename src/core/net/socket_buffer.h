#pragma once
// SocketBuffer moved to core/base so that every layer (media assembly in the
// formats library included) can use it. Include that header instead.
#include "core/base/socket_buffer.h"
