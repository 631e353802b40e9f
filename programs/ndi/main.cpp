#include "programs/ndi/ndi_worker_main.h"

int main(int argc, char** argv) { return NdiWorkerMain(argc, argv); }
