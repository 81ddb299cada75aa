#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) for the call interop test.

  webrtc_peer.py offer|answer FREQUENCY

Sends a sine of FREQUENCY Hz as Opus and measures what it hears. One JSON object a line on
stdin and stdout: it writes {"type": "offer"|"answer", "sdp": ...} (its whole description, all
candidates in it) and reads the other; then it writes {"state": ...} on every connection state
and {"heard": HZ, "frames": N} once it has a second of the peer's audio past its start. It ends
when stdin closes.
"""
import asyncio
import fractions
import json
import math
import sys
import time

import av
import numpy
from aiortc import MediaStreamTrack, RTCPeerConnection, RTCSessionDescription

RATE = 48000
FRAME = 960  # 20 ms


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, frequency):
        super().__init__()
        self.frequency = frequency
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.sent / RATE
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        n = numpy.arange(self.sent, self.sent + FRAME)
        samples = (numpy.sin(2 * math.pi * self.frequency * n / RATE) * 12000).astype(numpy.int16)
        frame = av.AudioFrame(format="s16", layout="mono", samples=FRAME)
        frame.planes[0].update(samples.tobytes())
        frame.sample_rate = RATE
        frame.pts = self.sent
        frame.time_base = fractions.Fraction(1, RATE)
        self.sent += FRAME
        return frame


def dominant_frequency(samples, rate):
    window = numpy.hanning(len(samples))
    spectrum = numpy.abs(numpy.fft.rfft(samples * window))
    spectrum[:5] = 0  # no DC
    k = int(numpy.argmax(spectrum))
    # Parabolic interpolation between the neighbouring bins.
    if 0 < k < len(spectrum) - 1:
        a, b, c = spectrum[k - 1], spectrum[k], spectrum[k + 1]
        k = k + 0.5 * (a - c) / (a - 2 * b + c)
    return k * rate / len(samples)


async def listen(track):
    collected = []
    frames = 0
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        frames += 1
        if frames <= 25:  # past the decoder's start-up
            continue
        data = frame.to_ndarray()
        channels = len(frame.layout.channels)
        mono = data.reshape(-1)[::channels] if frame.format.is_packed else data[0]
        collected.append(mono.astype(numpy.float64))
        total = sum(len(c) for c in collected)
        if total >= frame.sample_rate:
            say(heard=round(dominant_frequency(numpy.concatenate(collected), frame.sample_rate), 1),
                frames=frames, rate=frame.sample_rate)
            return


async def main():
    role, frequency = sys.argv[1], float(sys.argv[2])
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    pc = RTCPeerConnection()
    pc.addTrack(Tone(frequency))

    @pc.on("connectionstatechange")
    def on_state():
        say(state=pc.connectionState)

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            asyncio.ensure_future(listen(track))

    async def read_description():
        line = await reader.readline()
        if not line:
            raise SystemExit("no description")
        message = json.loads(line)
        return RTCSessionDescription(sdp=message["sdp"], type=message["type"])

    if role == "offer":
        await pc.setLocalDescription(await pc.createOffer())
        say(type="offer", sdp=pc.localDescription.sdp)
        await pc.setRemoteDescription(await read_description())
    else:
        await pc.setRemoteDescription(await read_description())
        await pc.setLocalDescription(await pc.createAnswer())
        say(type="answer", sdp=pc.localDescription.sdp)

    while await reader.readline():
        pass
    await pc.close()


asyncio.run(main())
