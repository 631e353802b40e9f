#pragma once
// The "Cameras" and "Streams" sections of the panel's settings reply, read
// into the records their owners take (Mpeg2TsCameraManager,
// MPEG2TSLiveStreamManager). Lenient about types: a wrong element is
// logged with the (masked) text and skipped, never fatal.
#include <string>
#include <vector>

#include "mpegts/mpeg2ts_camera_info.h"
#include "mpegts/mpeg2ts_live_stream.h"
#include "mpegts/mpeg2ts_output_settings.h"

struct json_object;

std::vector<UDPCameraInfo> ReadCamerasSection(json_object* section, const std::string& log_text);
std::vector<Mpeg2tsStreamSettings> ReadStreamsSection(json_object* section, const std::string& log_text);

// The "settings" array of "UDPSenderSettings": the outputs that pass
// Mpeg2tsOutputSettings::IsValid, in order; an SRT output without "rid"
// takes its id.
std::vector<Mpeg2tsOutputSettings> ReadUDPSenderSettings(json_object* settings, const std::string& log_text);
