#include "workers/reader_registries.h"

NDIReaderRegistry& NDIReaderRegistry::Instance() {
  static NDIReaderRegistry registry;
  return registry;
}

DanteReaderRegistry& DanteReaderRegistry::Instance() {
  static DanteReaderRegistry registry;
  return registry;
}
