#pragma once
// The rule both HTTP sessions apply before sending the next fragment of a
// fragmented cache item: a fragment beyond the item's fragments, or one
// that failed, ends the answer (the item cannot be completed).
#include <cstdint>

class CacheItem;

// False, with the error logged, when fragment index of item may not be
// sent.
bool IsFragmentSendable(const CacheItem& item, uint32_t index);
