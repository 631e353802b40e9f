#pragma once
// tarvex_ndi: the NDI worker program (player, senders, source list) and its
// console modes (listing, frame display, capture, test sender).
#include <string>

// Mode codes of the command line.
enum NdiWorkerMode : int {
  kNdiModeSender = 0,
  kNdiModeSenderCbr = 1,
  kNdiModeSenderSeiTimecode = 2,
  kNdiModePlayer = 3,
  kNdiModeConsoleList = 4,
  kNdiModeShowFrames = 5,
  kNdiModeCapture = 6,
  kNdiModeTestSender = 7,
  kNdiModeList = 8,
};

// Exact, case-sensitive; 4 (console listing) for anything else.
int ParseNdiWorkerType(const std::string& type);

int NdiWorkerMain(int argc, char** argv);
