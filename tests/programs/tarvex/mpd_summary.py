#!/usr/bin/python3
# Prints what a DASH MPD holds, as the MPD parser reads it: the periods,
# each adaptation set (mime type, representation count, maxWidth,
# maxHeight) and each representation (id, initialization, media template,
# the start times its SegmentTimeline expands to).
import sys

from mpegdash.parser import MPEGDASHParser

mpd = MPEGDASHParser.parse(open(sys.argv[1]).read())
print("periods", len(mpd.periods))
period = mpd.periods[0]
print("sets", len(period.adaptation_sets or []))
for s in period.adaptation_sets or []:
    reps = s.representations or []
    print("set", s.mime_type or reps[0].mime_type, len(reps), s.max_width or 0, s.max_height or 0)
    for r in reps:
        templates = (r.segment_templates or []) + (s.segment_templates or [])
        t = templates[0]
        times = []
        if t.segment_timelines:
            now = 0
            for e in t.segment_timelines[0].Ss:
                if e.t is not None:
                    now = e.t
                for _ in range((e.r or 0) + 1):
                    times.append(now)
                    now += e.d
        print("rep", r.id, t.initialization, t.media, ",".join(str(x) for x in times) or "-")
