#include "core/base/output_buffer_item.h"

#include <unistd.h>

void ReleaseOutputBufferItem(OutputBufferItem& item) {
  item.data.reset();
  if (item.file > 0) {
    close(item.file);
    item.file = -1;
  }
}
