#include "programs/encoder/encoder_worker_main.h"

int main(int argc, char** argv) { return EncoderWorkerMain(argc, argv); }
