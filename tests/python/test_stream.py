# SPDX-License-Identifier: LGPL-2.1-or-later
"""zel-serve --stream end to end, on loopback: the mock camera's and the
replay camera's frames read by a decoder of this test's own (python3-zmq
and python3-cbor2) and by the stream camera, bytes and metadata as the
camera made them; zel-grab stream --verify; a pool of four workers that
gets every frame once; subscribers that get every frame after they
joined; a sender that is killed; CURVE with known and unknown keys."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import threading
import time

import gi

gi.require_version("Zel", "1.0")
from gi.repository import GLib, Zel  # noqa: E402

import numpy as np  # noqa: E402
import pytest  # noqa: E402

zmq = pytest.importorskip("zmq")
cbor2 = pytest.importorskip("cbor2")

TOOLS = pathlib.Path(os.environ["ZEL_TOOLS_DIR"])
SERVE = TOOLS / "zel-serve"
GRAB = TOOLS / "zel-grab"
SOURCE = pathlib.Path(__file__).resolve().parents[2]

if not SERVE.exists():
    pytest.skip("zel-serve has no stream here (libzmq or libcbor is missing)",
                allow_module_level=True)

MOCK_WIDTH, MOCK_HEIGHT = 640, 480
BOUND = 20   # seconds that only a hung sender or receiver misses


# ---- The mock camera's frames, drawn here from the stamp's font ----

def stamp_font():
    text = (SOURCE / "common" / "zel-stamp-font.h").read_text()
    rows = re.findall(r'^\s*"([.# ]+)",?$', text, re.MULTILINE)
    assert len(rows) == 5
    return [[[row[digit * 5 + c] == "#" for c in range(4)] for row in rows]
            for digit in range(10)]


FONT = stamp_font()


def mock_frame(number):
    """The mock camera's frame @number: zeros, and the number's eight
    digits drawn from row 10, column 10."""
    frame = np.zeros((MOCK_HEIGHT, MOCK_WIDTH), np.uint8)
    digits = "%08d" % (number % 100000000)
    for i, digit in enumerate(digits):
        glyph = np.array(FONT[int(digit)], bool)
        frame[10:15, 10 + 5 * i:14 + 5 * i][glyph] = 0xFF
    return frame.tobytes()


# ---- The decoder of this test's own ----

FORMATS = {"mono8": (64, 1, 1), "mono16": (69, 2, 1), "rgb8": (64, 1, 3)}


def decode(message):
    """A zel stream message as a dict; an image's "pixels" are its bytes,
    checked against its dimensions and typed array."""
    item = cbor2.loads(message)
    if isinstance(item, cbor2.CBORTag):   # the self-described tag
        assert item.tag == 55799
        item = item.value
    assert isinstance(item, dict) and item["type"] in ("start", "image", "end")
    if item["type"] == "image":
        data = item.pop("data")
        assert isinstance(data, cbor2.CBORTag) and data.tag == 40
        dims, typed = data.value
        tag, sample, channels = FORMATS[item["format"]]
        assert isinstance(typed, cbor2.CBORTag) and typed.tag == tag
        expected = [item["height"], item["width"]] + ([channels] if channels > 1 else [])
        assert dims == expected
        assert len(typed.value) == item["height"] * item["width"] * sample * channels
        item["pixels"] = bytes(typed.value)
    return item


# ---- The sender ----

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Sender:
    """zel-serve CAMERA … --stream tcp://127.0.0.1:PORT, killed at the
    end of the block when it still runs."""

    def __init__(self, camera, *args, pub=False):
        self.port = free_port()
        self.endpoint = "tcp://127.0.0.1:%d" % self.port
        command = [str(SERVE), camera, *args, "--stream", "tcp://*:%d" % self.port]
        if pub:
            command.append("--pub")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=BOUND)

    def wait(self):
        """Its exit status and standard error, once it ended by itself;
        self.out its standard output."""
        self.out, err = self.process.communicate(timeout=BOUND)
        return self.process.returncode, err

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        return self.wait()


def pull(endpoint, kind=zmq.PULL, context=None, **options):
    context = context or zmq.Context.instance()
    sock = context.socket(kind)
    sock.linger = 0
    for name, value in options.items():
        setattr(sock, name, value)
    if kind == zmq.SUB:
        sock.setsockopt(zmq.SUBSCRIBE, b"")
    sock.connect(endpoint)
    return sock


def receive(sock, timeout=BOUND):
    assert sock.poll(timeout * 1000), "no message within %s s" % timeout
    return decode(sock.recv())


def write_pgms(folder, count, depth, width=48, height=32, seed=5):
    """@count PGMs frame0.pgm … of random pixels of @depth bits; the
    frames' bytes as the stream carries them (16 bits little-endian)."""
    generator = np.random.default_rng(seed)
    frames = []
    for n in range(count):
        if depth == 8:
            pixels = generator.integers(0, 256, (height, width), dtype=np.uint8)
            body, maxval = pixels.tobytes(), 255
        else:
            pixels = generator.integers(0, 65536, (height, width), dtype=np.uint16)
            body, maxval = pixels.astype(">u2").tobytes(), 65535
        (folder / ("frame%d.pgm" % n)).write_bytes(b"P5\n%d %d\n%d\n" % (width, height, maxval)
                                                    + body)
        frames.append(pixels.astype("<u2").tobytes() if depth == 16 else body)
    return str(folder / "frame%d.pgm"), frames


def is_camera_error(error, code):
    return error.matches(Zel.Camera.error_quark(), code)


def open_stream(endpoint, **properties):
    return Zel.open("stream", endpoint=endpoint, **properties)


# ---- The decoder against the cameras ----

def test_mock_to_the_decoder():
    """The start first, with the geometry and the settings; then frames
    0, 1, 2 … of one series, each the mock's frame of that number."""
    with Sender("mock", "--set", "frame-rate=100") as sender:
        sock = pull(sender.endpoint)
        start = receive(sock)
        assert start["type"] == "start" and start["version"] == 1
        assert (start["width"], start["height"], start["format"], start["bits"]) == \
            (MOCK_WIDTH, MOCK_HEIGHT, "mono8", 8)
        assert start["settings"]["frame-rate"] == 100
        for n in range(20):
            image = receive(sock)
            assert image["type"] == "image" and image["series_id"] == start["series_id"]
            assert image["sequence"] == n and image["status"] == "complete"
            assert image["missing"] == 0
            assert image["pixels"] == mock_frame(n)
        sock.close()
        status, err = sender.interrupt()
        assert status == 0, err
        assert sender.out == ("zel-serve: serving mock camera as a stream at tcp://*:%d, each "
                              "frame to one consumer: 640 × 480 in mono8\n" % sender.port)


def made_by_testcam(n, channels=1):
    """The test camera's frame n: (x + 3 y + n) mod 256, in colour
    + 64 c."""
    rows, columns = np.mgrid[0:48, 0:64]
    grey = (columns + 3 * rows + n) % 256
    if channels == 1:
        return grey.astype(np.uint8).tobytes()
    return np.stack([(grey + 64 * c) % 256 for c in range(3)], axis=-1).astype(np.uint8).tobytes()


@pytest.mark.parametrize("args, channels", [([], 1), (["--set", "pixel-format=rgb8"], 3)],
                         ids=["mono8", "rgb8"])
def test_camera_times_to_the_decoder_and_the_stream_camera(args, channels):
    """The test camera's frames carry its time (n µs): the decoder reads it
    in each message, the stream camera gives it as the frame's timestamp,
    with the bytes of grey and colour frames."""
    with Sender("testcam", "--set", "frame-rate=200", *args, pub=True) as sender:
        own = pull(sender.endpoint, zmq.SUB)
        camera = open_stream(sender.endpoint, subscribe=True)
        with camera.recording():
            frames = list(camera.frames(8))
        assert receive(own)["type"] == "start"
        for _ in range(8):
            image = receive(own)
            n = image["sequence"]
            assert image["timestamp"] == n * 1000
            assert image["format"] == ("mono8" if channels == 1 else "rgb8")
            assert image["pixels"] == made_by_testcam(n, channels)
        own.close()
    for frame in frames:
        n = frame.camera_frame_id
        assert frame.timestamp == n * 1000
        assert frame.tobytes() == made_by_testcam(n, channels)
        assert frame.shape == ((48, 64) if channels == 1 else (48, 64, 3))


@pytest.mark.parametrize("depth", [8, 16])
def test_replay_to_the_decoder(tmp_path, depth):
    """The files' pixels in order, then the end after all of them with no
    reason, and the sender leaves with 0."""
    source, frames = write_pgms(tmp_path, 5, depth)
    with Sender("replay", "--set", "source=" + source, "--set", "loop=false") as sender:
        sock = pull(sender.endpoint)
        start = receive(sock)
        assert start["type"] == "start"
        assert start["format"] == ("mono8" if depth == 8 else "mono16")
        for n, expected in enumerate(frames):
            image = receive(sock)
            assert image["type"] == "image" and image["sequence"] == n
            assert image["pixels"] == expected
        end = receive(sock)
        assert end == {"type": "end", "series_id": start["series_id"], "frames": len(frames),
                       "reason": None}
        status, err = sender.wait()
        assert status == 0 and err == ""


# ---- The stream camera ----

def test_mock_to_the_stream_camera():
    """The sender's geometry, numbers and bytes; the sender's arrival
    time as the per-frame value sender-arrival-time."""
    with Sender("mock", "--set", "frame-rate=100") as sender:
        camera = open_stream(sender.endpoint)
        with camera.recording():
            assert (camera.props.sensor_width, camera.props.sensor_height) == \
                (MOCK_WIDTH, MOCK_HEIGHT)
            frames = list(camera.frames(20))
        assert [frame.camera_frame_id for frame in frames] == list(range(20))
        for frame in frames:
            assert frame.shape == (MOCK_HEIGHT, MOCK_WIDTH) and frame.dtype == np.uint8
            assert frame.tobytes() == mock_frame(frame.camera_frame_id)
            assert Zel.read_stamp(frame) == frame.camera_frame_id
            assert frame.meta["sender-arrival-time"] > 0
        arrivals = [frame.meta["sender-arrival-time"] for frame in frames]
        assert arrivals == sorted(arrivals)


@pytest.mark.parametrize("depth", [8, 16])
def test_replay_to_the_stream_camera(tmp_path, depth):
    """The files' bytes, and the end of the replay ends the recording
    normally: frames() ends, recording-ended says None."""
    source, frames = write_pgms(tmp_path, 4, depth)
    with Sender("replay", "--set", "source=" + source, "--set", "loop=false") as sender:
        camera = open_stream(sender.endpoint)
        ends = []
        camera.connect("recording-ended", lambda cam, reason: ends.append(reason))
        with camera.recording():
            received = list(camera.frames(len(frames) + 3))
            assert camera.wait_recording(timeout=BOUND)
        assert [frame.camera_frame_id for frame in received] == list(range(len(frames)))
        assert [frame.tobytes() for frame in received] == frames
        assert ends == [None]
        assert sender.wait()[0] == 0


def test_a_failing_camera_ends_the_recording_with_its_reason():
    """The sender's camera fails after 3 frames: the stream camera gets
    them, then the failure as its own, and the sender leaves with 1."""
    with Sender("testcam", "--set", "fail-after=3") as sender:
        camera = open_stream(sender.endpoint)
        received = []
        with camera.recording():
            with pytest.raises(GLib.Error) as caught:
                for _ in range(10):
                    received.append(camera.grab_array().camera_frame_id)
        assert received == [0, 1, 2]
        assert is_camera_error(caught.value, Zel.CameraError.FAILED)
        assert "The test camera failed after 3 frames" in caught.value.message
        status, err = sender.wait()
        assert status == 1 and "The test camera failed after 3 frames" in err


def test_zel_grab_verifies_the_stream():
    with Sender("mock", "--set", "frame-rate=100") as sender:
        grab = subprocess.run([str(GRAB), "stream", "--set", "endpoint=" + sender.endpoint,
                               "-n", "50", "--verify"],
                              capture_output=True, text=True, timeout=BOUND * 3)
        assert grab.returncode == 0, grab.stderr
        assert grab.stderr == ""


# ---- A pool of workers, subscribers ----

def test_a_pool_of_four_workers_gets_every_frame_once(tmp_path):
    """Four PULL workers, connected before the sender binds: the union of
    what they got is every frame, none twice, and each gets one end."""
    count = 60
    source, frames = write_pgms(tmp_path, count, 8, width=16, height=8)
    context = zmq.Context()
    port = free_port()
    workers = [pull("tcp://127.0.0.1:%d" % port, context=context) for _ in range(4)]
    got = [[] for _ in workers]
    ends = []
    command = [str(SERVE), "replay", "--set", "source=" + source, "--set", "loop=false",
               "--set", "frame-rate=200", "--stream", "tcp://*:%d" % port]
    with subprocess.Popen(command, stderr=subprocess.PIPE, text=True) as process:
        poller = zmq.Poller()
        for sock in workers:
            poller.register(sock, zmq.POLLIN)
        deadline = time.monotonic() + BOUND
        while len(ends) < len(workers) and time.monotonic() < deadline:
            for sock, _ in poller.poll(100):
                message = decode(sock.recv())
                if message["type"] == "image":
                    got[workers.index(sock)].append(message["sequence"])
                    assert message["pixels"] == frames[message["sequence"]]
                elif message["type"] == "end":
                    ends.append(workers.index(sock))
                    assert message["frames"] == count and message["reason"] is None
        assert process.wait(BOUND) == 0
    assert sorted(ends) == [0, 1, 2, 3]
    everything = sorted(sum(got, []))
    assert everything == list(range(count))
    assert sum(1 for mine in got if mine) >= 2, got
    for sock in workers:
        sock.close()
    context.term()


def stream_worker(endpoint, results, index):
    camera = open_stream(endpoint, timeout=BOUND)
    camera.props.transfer_asynchronously = True
    received, ends = [], []
    camera.set_frame_callback(lambda frame: received.append(frame.camera_frame_id))
    camera.connect("recording-ended", lambda cam, reason: ends.append(reason))
    start = time.monotonic()
    try:
        camera.start_recording()
        finished = camera.wait_recording(timeout=BOUND * 2)
    except GLib.Error as error:
        results[index] = ("refused", error.message)
        return
    camera.set_frame_callback(None)
    results[index] = (received, ends, finished, time.monotonic() - start)


def test_a_pool_of_four_stream_cameras_all_end_normally(tmp_path):
    """Four stream cameras whose timeout is longer than the test's bound:
    every frame reaches one of them, and each one's recording ends with
    the sender's end, normally, not as a sender that went away."""
    count = 40
    source, _ = write_pgms(tmp_path, count, 8, width=16, height=8)
    port = free_port()
    endpoint = "tcp://127.0.0.1:%d" % port
    results = [None] * 4
    threads = [threading.Thread(target=stream_worker, args=(endpoint, results, i))
               for i in range(4)]
    for thread in threads:
        thread.start()
    # The workers connect first, then the sender binds and plays.
    time.sleep(0.5)
    command = [str(SERVE), "replay", "--set", "source=" + source, "--set", "loop=false",
               "--set", "frame-rate=100", "--stream", "tcp://*:%d" % port]
    with subprocess.Popen(command, stderr=subprocess.PIPE, text=True) as process:
        for thread in threads:
            thread.join(BOUND * 3)
        assert process.wait(BOUND) == 0
    everything = []
    for result in results:
        assert result is not None and result[0] != "refused", results
        received, ends, finished, _ = result
        assert finished, results
        assert ends == [None], results
        everything += received
    assert sorted(everything) == list(range(count))


def test_subscribers_get_every_frame_after_they_joined():
    """--pub: two stream cameras that subscribe, the second later, and a
    subscriber of this test's own: each gets every frame from its first
    on, and they agree on the frames that both got."""
    with Sender("mock", "--set", "frame-rate=100", pub=True) as sender:
        own = pull(sender.endpoint, zmq.SUB)
        first = open_stream(sender.endpoint, subscribe=True)
        second = open_stream(sender.endpoint, subscribe=True)
        with first.recording():
            early = list(first.frames(10))
            with second.recording():
                late = list(second.frames(10))
                early += list(first.frames(10))
        seen = {}
        message = receive(own)
        assert message["type"] == "start"
        while len(seen) < 20:
            message = receive(own)
            assert message["type"] == "image"
            seen[message["sequence"]] = message
        own.close()
    for frames in (early, late):
        ids = [frame.camera_frame_id for frame in frames]
        assert ids == list(range(ids[0], ids[0] + len(ids)))
        for frame in frames:
            assert frame.tobytes() == mock_frame(frame.camera_frame_id)
    assert late[0].camera_frame_id > early[0].camera_frame_id
    ids = sorted(seen)
    assert ids == list(range(ids[0], ids[0] + 20))
    for frame in early + late:
        if frame.camera_frame_id in seen:
            message = seen[frame.camera_frame_id]
            assert message["pixels"] == frame.tobytes()
            assert message["arrival_time"] == frame.meta["sender-arrival-time"]


# ---- A sender that goes away ----

@pytest.mark.parametrize("path", ["grab", "callback"])
def test_a_killed_sender_ends_the_recording_as_gone(path):
    timeout = 1.0
    with Sender("mock", "--set", "frame-rate=50") as sender:
        camera = open_stream(sender.endpoint, timeout=timeout)
        ends = []
        camera.connect("recording-ended", lambda cam, reason: ends.append(reason))
        if path == "callback":
            received = []
            camera.props.transfer_asynchronously = True
            camera.set_frame_callback(lambda frame: received.append(frame.camera_frame_id))
        with camera.recording():
            if path == "grab":
                list(camera.frames(5))
            else:
                deadline = time.monotonic() + BOUND
                while len(received) < 5 and time.monotonic() < deadline:
                    time.sleep(0.01)
                assert len(received) >= 5
            sender.process.kill()
            killed = time.monotonic()
            if path == "grab":
                with pytest.raises(GLib.Error) as caught:
                    for _ in range(1000):
                        camera.grab_array()
                error = caught.value
            else:
                assert camera.wait_recording(timeout=BOUND)
                assert len(ends) == 1
                error = ends[0]
            waited = time.monotonic() - killed
        assert is_camera_error(error, Zel.CameraError.FAILED)
        assert "went away" in error.message and sender.endpoint in error.message
        # Not before the timeout, and bounded.
        assert timeout * 0.9 <= waited < timeout + BOUND


# ---- CURVE ----

def test_curve_takes_known_keys_only(tmp_path):
    """The key files are one key each, 40 characters of Z85: the server's
    secret key, and one client's public key a file in the clients'
    folder. A client with a key the sender does not know, and one without
    CURVE, get nothing; a known one gets frames, as does the stream camera
    with the same key."""
    server_public, server_secret = zmq.curve_keypair()
    client_public, client_secret = zmq.curve_keypair()
    stranger_public, stranger_secret = zmq.curve_keypair()
    (tmp_path / "server.key").write_bytes(server_secret + b"\n")
    clients = tmp_path / "clients"
    clients.mkdir()
    (clients / "worker.key").write_bytes(client_public + b"\n")
    (tmp_path / "worker.secret").write_bytes(client_secret + b"\n")

    with Sender("mock", "--set", "frame-rate=100", "--curve-secret", str(tmp_path / "server.key"),
                "--curve-clients", str(clients)) as sender:
        stranger = pull(sender.endpoint, curve_serverkey=server_public,
                        curve_publickey=stranger_public, curve_secretkey=stranger_secret)
        plain = pull(sender.endpoint)
        assert stranger.poll(1500) == 0 and plain.poll(100) == 0
        known = pull(sender.endpoint, curve_serverkey=server_public,
                     curve_publickey=client_public, curve_secretkey=client_secret)
        start = receive(known)
        assert start["type"] == "start"
        images = [receive(known) for _ in range(5)]
        assert [image["pixels"] for image in images] == \
            [mock_frame(image["sequence"]) for image in images]
        known.close()

        camera = open_stream(sender.endpoint, curve_server_key=server_public.decode(),
                             curve_secret=str(tmp_path / "worker.secret"))
        with camera.recording():
            frames = list(camera.frames(5))
        assert [frame.tobytes() for frame in frames] == \
            [mock_frame(frame.camera_frame_id) for frame in frames]
        assert stranger.poll(100) == 0 and plain.poll(100) == 0
        stranger.close()
        plain.close()
        status, err = sender.interrupt()
        assert status == 0, err


@pytest.mark.parametrize("content, line", [
    (b"not a key\n", "does not hold a CURVE key (40 characters of Z85)"),
    (b"", "does not hold a CURVE key (40 characters of Z85)"),
])
def test_curve_refuses_a_clients_folder_with_a_file_not_a_key(tmp_path, content, line):
    _, server_secret = zmq.curve_keypair()
    (tmp_path / "server.key").write_bytes(server_secret)
    clients = tmp_path / "clients"
    clients.mkdir()
    (clients / "README").write_bytes(content)
    with Sender("mock", "--curve-secret", str(tmp_path / "server.key"),
                "--curve-clients", str(clients)) as sender:
        status, err = sender.wait()
    assert status == 1 and err.startswith("zel-serve: ") and line in err
    assert err.count("\n") == 1 and sender.out == ""
