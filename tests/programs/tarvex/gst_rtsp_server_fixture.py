#!/usr/bin/python3
"""A GStreamer RTSP server (GstRtspServer) as a pull source: H.264 and AAC
in MP4A-LATM (rtpmp4apay, as GStreamer sends AAC), at /live/cam.

Usage: gst_rtsp_server_fixture.py PORT_FILE [TRANSPORTS [PORT]]
TRANSPORTS: "tcp", "udp" or "any" (default); PORT: the port to listen on
(default: one the system picks), so that a camera can come back where it
was. The port is written to PORT_FILE once the server listens. Runs until
SIGTERM.
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

PIPELINE = (
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 "
    "! x264enc tune=zerolatency key-int-max=50 speed-preset=veryfast ! rtph264pay name=pay0 pt=96 "
    "audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=2 ! avenc_aac "
    "! rtpmp4apay name=pay1 pt=97 )"
)


def main():
    Gst.init(None)
    port_file = sys.argv[1]
    transports = sys.argv[2] if len(sys.argv) > 2 else "any"
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(sys.argv[3] if len(sys.argv) > 3 else "0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(PIPELINE)
    factory.set_shared(True)
    if transports == "tcp":
        factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    elif transports == "udp":
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
    server.get_mount_points().add_factory("/live/cam", factory)
    if server.attach(None) == 0:
        sys.exit("attach failed")
    port = server.get_bound_port()
    with open(port_file + ".tmp", "w") as out:
        out.write(str(port))
    import os

    os.rename(port_file + ".tmp", port_file)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
