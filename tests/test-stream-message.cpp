/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The messages of a zel stream: what the encoder writes decodes to the
 * same frame, and a table of malformed or hostile messages is refused
 * with a message that says why, by the decoder and by the stream camera
 * through a real socket. */
#include "zel-stream-message.h"

#include <zel.h>
#include <gio/gio.h>
#include <string.h>
#include <zmq.h>

#include <string>
#include <thread>
#include <vector>

// Valid and broken messages both come from a few helpers that append CBOR to a growable byte
// buffer. One set of adjustable parts describes a valid 4 × 3 image, and the refusal cases spoil
// it or write their own bytes. The same case list is fed straight to the decoder and then pushed
// through a socket to a recording camera, so a case's expected text has to appear in both errors.
// Encoder output is checked separately, by decoding it and comparing it with the source frame.
typedef std::vector<guint8> Bytes;

/* CBOR written by hand, so that the table says exactly what it sends. */
static void
put_head (Bytes &out, guint major, guint64 value)
{
  // The major type fills the top three bits and the low five hold the value or a length code.
  // Major 2 with value 24 gives 0x40, and since 24 no longer fits inline the bytes are 0x58 0x18.
  // Wider values follow with the high byte first.
  major <<= 5;
  if (value < 24)
    out.push_back (major | value);
  else if (value <= 0xff)
    out.insert (out.end (), { (guint8) (major | 24), (guint8) value });
  else if (value <= 0xffff)
    out.insert (out.end (), { (guint8) (major | 25), (guint8) (value >> 8), (guint8) value });
  else if (value <= 0xffffffffu)
    out.insert (out.end (), { (guint8) (major | 26), (guint8) (value >> 24), (guint8) (value >> 16),
                              (guint8) (value >> 8), (guint8) value });
  else
    {
      // Values above 32 bits, such as the claimed 2000000000000 bytes below, take eight bytes,
      // from the top one down.
      out.push_back (major | 27);
      for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back ((guint8) (value >> shift));
    }
}

static void
put_text (Bytes &out, const char *text)
{
  // The head counts bytes and the terminating zero is not written, so the next item starts right
  // after the last character.
  put_head (out, 3, strlen (text));
  out.insert (out.end (), text, text + strlen (text));
}

/* An image message of @width × @height mono16, with the pieces that the
 * cases change. */
struct ImageParts
{
  guint64 width = 4, height = 3;
  // Rows come first, so the order is height then width, the reverse of the line above.
  guint64 dims[2] = { 3, 4 };
  guint64 array_tag = 69;
  guint64 md_tag = 40;
  const char *format = "mono16";
  // Kept apart from real_bytes so that a case can promise more data than it sends. The default is
  // 4 × 3 pixels of 2 bytes, 24 in all.
  guint64 claimed_bytes = 24;   /* the byte string's head */
  gsize real_bytes = 24;        /* what follows it */
  const char *type = "image";
  // Has to equal the number of key and value pairs that image_message writes, now ten. Adding a
  // key there means raising this default and the nine used for trailing bytes.
  guint64 map_size = 10;
};

// Writes the parts as given and never checks that they agree, which is what lets a case contradict
// itself. The pixel data stays last, because the tests find it by counting 24 bytes back from the
// end.
static Bytes
image_message (const ImageParts &p)
{
  Bytes out;

  put_head (out, 6, 55799);
  put_head (out, 5, p.map_size);
  put_text (out, "type");
  put_text (out, p.type);
  put_text (out, "series_id");
  put_head (out, 0, 7);
  put_text (out, "sequence");
  put_head (out, 0, 5);
  put_text (out, "timestamp");
  // Major type 1 stands for -1 - n, so a stored 41 reads as -42.
  put_head (out, 1, 41);   /* -42 */
  put_text (out, "width");
  put_head (out, 0, p.width);
  put_text (out, "height");
  put_head (out, 0, p.height);
  put_text (out, "format");
  put_text (out, p.format);
  put_text (out, "bits");
  put_head (out, 0, 12);
  put_text (out, "values");
  put_head (out, 5, 1);
  put_text (out, "gain");
  put_head (out, 0, 3);
  put_text (out, "data");
  // The tag wraps an array of two items: first the array of dimensions, then the tagged byte
  // string with the elements.
  put_head (out, 6, p.md_tag);
  put_head (out, 4, 2);
  put_head (out, 4, 2);
  put_head (out, 0, p.dims[0]);
  put_head (out, 0, p.dims[1]);
  put_head (out, 6, p.array_tag);
  put_head (out, 2, p.claimed_bytes);
  for (gsize i = 0; i < p.real_bytes; i++)
    out.push_back ((guint8) i);
  return out;
}

static void
test_hand_written_image (void)
{
  const Bytes bytes = image_message (ImageParts ());
  ZelStreamMessage message;
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_stream_message_decode (bytes.data (), bytes.size (), &message, &error));
  g_assert_no_error (error);
  g_assert_cmpint (message.type, ==, ZEL_STREAM_MESSAGE_IMAGE);
  g_assert_cmpuint (message.series, ==, 7);
  g_assert_cmpuint (message.sequence, ==, 5);
  g_assert_cmpint (message.timestamp, ==, -42);
  g_assert_cmpuint (message.layout.width, ==, 4);
  g_assert_cmpuint (message.layout.height, ==, 3);
  g_assert_cmpint (message.layout.format, ==, ZEL_PIXEL_FORMAT_MONO16);
  g_assert_cmpuint (message.layout.bits, ==, 12);
  g_assert_cmpuint (message.layout.size, ==, 24);
  // Comparing addresses, not contents, shows that the decoded pixels point into the input. The
  // input must therefore outlive any use of message.pixels.
  g_assert_true (message.pixels == bytes.data () + bytes.size () - 24);
  g_assert_cmpuint (message.values.size (), ==, 1);
  g_assert_cmpstr (message.values[0].first.c_str (), ==, "gain");
  g_assert_cmpint (g_value_get_int64 (&message.values[0].second), ==, 3);
}

/* A frame encoded and decoded: the same bytes and description, also for
 * a frame whose rows lie apart (a region's view). */
static void
test_round_trip (void)
{
  ZelFrameLayout whole;
  g_assert_true (zel_frame_layout_init (&whole, ZEL_PIXEL_FORMAT_RGB8, 5, 4));
  // A row of 5 RGB8 pixels takes 15 bytes, so a stride of 20 leaves a gap of 5. The last row needs
  // no gap after it, hence 3 × 20 + 15 = 75 bytes, which fit in the 80 of data.
  whole.stride = 20;
  whole.size = 3 * 20 + 15;
  whole.bits = 8;
  guint8 data[80];
  // Multiples of 7 do not repeat modulo 256 within 80 steps, so every byte differs and a row taken
  // from the wrong offset cannot pass.
  for (guint i = 0; i < sizeof data; i++)
    data[i] = (guint8) (i * 7);
  g_autoptr (ZelFrame) frame = zel_frame_new_wrapped (&whole, data, sizeof data, NULL, NULL);
  frame->timestamp = 123456789;
  frame->status = ZEL_FRAME_STATUS_INCOMPLETE;
  frame->missing = 9;
  zel_frame_set_meta_double (frame, "exposure", 0.25);
  zel_frame_set_meta_int64 (frame, "counter", -3);

  g_autoptr (GBytes) encoded = zel_stream_encode_image (99, frame);
  gsize size = 0;
  const guint8 *bytes = (const guint8 *) g_bytes_get_data (encoded, &size);
  ZelStreamMessage message;
  g_autoptr (GError) error = NULL;

  g_assert_true (zel_stream_message_decode (bytes, size, &message, &error));
  g_assert_no_error (error);
  g_assert_cmpuint (message.series, ==, 99);
  g_assert_cmpint (message.timestamp, ==, 123456789);
  g_assert_cmpint (message.status, ==, ZEL_FRAME_STATUS_INCOMPLETE);
  g_assert_cmpuint (message.missing, ==, 9);
  g_assert_cmpuint (message.layout.width, ==, 5);
  // The gaps are dropped on the way: 4 rows of 15 bytes make 60, against 75 in the source.
  g_assert_cmpuint (message.layout.size, ==, 60);
  // Decoded rows are 15 bytes apart and source rows 20, so row 2 is compared at offset 30 against
  // offset 40.
  for (guint y = 0; y < 4; y++)
    g_assert_cmpmem (message.pixels + y * 15, 15, data + y * 20, 15);
  g_assert_cmpuint (message.values.size (), ==, 2);
  g_assert_cmpstr (message.values[0].first.c_str (), ==, "exposure");
  g_assert_cmpfloat (g_value_get_double (&message.values[0].second), ==, 0.25);
  g_assert_cmpint (g_value_get_int64 (&message.values[1].second), ==, -3);

  /* The start and the end. */
  ZelStreamValues settings;
  GValue value = G_VALUE_INIT;
  g_value_init (&value, G_TYPE_STRING);
  g_value_set_string (&value, "mock camera");
  settings.emplace_back ("name", value);
  g_autoptr (GByteArray) start = zel_stream_encode_start (99, &whole, settings);
  // The entry was copied from value as a plain struct, so both refer to one string. Only one of
  // them may be unset, or the string would be freed twice.
  g_value_unset (&settings[0].second);
  g_assert_true (zel_stream_message_decode (start->data, start->len, &message, &error));
  g_assert_cmpint (message.type, ==, ZEL_STREAM_MESSAGE_START);
  g_assert_cmpint (message.layout.format, ==, ZEL_PIXEL_FORMAT_RGB8);
  g_assert_cmpstr (g_value_get_string (&message.values[0].second), ==, "mock camera");

  g_autoptr (GError) reason = g_error_new (G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "the disk went");
  g_autoptr (GByteArray) end = zel_stream_encode_end (99, 17, reason);
  g_assert_true (zel_stream_message_decode (end->data, end->len, &message, &error));
  g_assert_cmpint (message.type, ==, ZEL_STREAM_MESSAGE_END);
  g_assert_cmpuint (message.frames, ==, 17);
  g_assert_error (message.reason, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE);
  g_assert_cmpstr (message.reason->message, ==, "the disk went");
  g_autoptr (GByteArray) normal = zel_stream_encode_end (99, 17, NULL);
  g_assert_true (zel_stream_message_decode (normal->data, normal->len, &message, &error));
  // The same message held the previous end's reason until this decode, so a null here also shows
  // that old contents are cleared on reuse.
  g_assert_null (message.reason);
}

struct Malformed
{
  const char *what;
  Bytes bytes;
  const char *says;   /* part of the refusal's message */
};

static std::vector<Malformed>
malformed_cases (void)
{
  std::vector<Malformed> cases;
  // Reset before each image case, so that one case's damage does not leak into the next.
  ImageParts p;

  cases.push_back ({ "empty", {}, "empty" });
  cases.push_back ({ "not CBOR", { 0x1c, 0x00 }, "not CBOR" });
  // 0x83 is major type 4 with a count of 3: a complete array, refused only for not being a map.
  cases.push_back ({ "not a map", { 0x83, 0x01, 0x02, 0x03 }, "not a map" });
  cases.push_back ({ "indefinite map", { 0xbf, 0xff }, "indefinite" });

  p = ImageParts (); p.array_tag = 70;
  cases.push_back ({ "wrong typed-array tag", image_message (p), "typed array" });
  p = ImageParts (); p.md_tag = 41;
  cases.push_back ({ "wrong multi-dimensional tag", image_message (p), "multi-dimensional" });
  // This tag gets past the typed-array check and fails later, against the pixel format, so the
  // expected text differs from that of tag 70.
  p = ImageParts (); p.array_tag = 64;
  cases.push_back ({ "uint8 elements for mono16", image_message (p), "not shaped" });
  // Swapped dimensions still multiply to 12 elements and 24 bytes, so only a check of their order
  // can catch this.
  p = ImageParts (); p.dims[0] = 4; p.dims[1] = 3;
  cases.push_back ({ "dimensions that do not match", image_message (p), "not shaped" });
  // Both counts change together, so the byte string is complete and just disagrees with the 24
  // bytes the frame needs.
  p = ImageParts (); p.claimed_bytes = p.real_bytes = 22;
  cases.push_back ({ "bytes that do not match", image_message (p), "holds 22 bytes" });
  p = ImageParts (); p.real_bytes = 10;
  cases.push_back ({ "truncated frame", image_message (p), "truncated" });
  // The claim matches the geometry, 10⁶ × 10⁶ × 2 bytes, so the sizes agree with each other and
  // only the 16 bytes present give it away.
  p = ImageParts (); p.width = p.height = p.dims[0] = p.dims[1] = 1000000;
  p.claimed_bytes = 2000000000000ull; p.real_bytes = 16;
  cases.push_back ({ "10⁶ × 10⁶ claimed", image_message (p), "" });
  p = ImageParts (); p.width = p.height = p.dims[0] = p.dims[1] = 1000000;
  p.claimed_bytes = p.real_bytes = 24;
  cases.push_back ({ "10⁶ × 10⁶ with few bytes", image_message (p), "" });
  p = ImageParts (); p.format = "mono17";
  cases.push_back ({ "unknown format", image_message (p), "not a pixel format" });
  p = ImageParts (); p.type = "picture";
  cases.push_back ({ "unknown type", image_message (p), "not start, image or end" });
  // With nine pairs announced, the map ends before the data pair, which is then left over.
  p = ImageParts (); p.map_size = 9;
  cases.push_back ({ "bytes after the map", image_message (p), "follow its map" });
  p = ImageParts (); p.map_size = 4000000000u;
  cases.push_back ({ "a map of 4 × 10⁹ entries", image_message (p), "claims" });
  // Every size agrees here, 3 × 0 pixels in 0 bytes, so the refusal has to come from the emptiness
  // itself.
  p = ImageParts (); p.width = 0; p.dims[1] = 0; p.claimed_bytes = p.real_bytes = 0;
  cases.push_back ({ "empty frame", image_message (p), "empty or too large" });

  /* Truncated at every length. */
  const Bytes whole = image_message (ImageParts ());
  // Lengths run 1, 8, 15 and so on, and stay below the full size, since the whole message would be
  // accepted.
  for (gsize n = 1; n < whole.size (); n += 7)
    cases.push_back ({ "cut short", Bytes (whole.begin (), whole.begin () + n), "" });

  /* Deeply nested arrays under an unknown key. */
  Bytes nested;
  put_head (nested, 5, 1);
  put_text (nested, "later");
  for (int i = 0; i < 100; i++)
    put_head (nested, 4, 1);
  // The innermost zero completes the item, so the nesting is well formed and depth is the only
  // ground for refusal.
  put_head (nested, 0, 0);
  cases.push_back ({ "nested deep", nested, "nest deeper" });
  return cases;
}

static void
test_malformed (void)
{
  for (const Malformed &c : malformed_cases ())
    {
      ZelStreamMessage message;
      g_autoptr (GError) error = NULL;

      g_test_message ("case: %s", c.what);
      /* A copy of exactly the message's bytes, so that a read past them
       * is a fault under ASan. */
      guint8 *copy = (guint8 *) g_memdup2 (c.bytes.data (), c.bytes.size ());
      // For the empty case g_memdup2 returns NULL, so the decoder is also called with a null
      // pointer and size 0.
      g_assert_false (zel_stream_message_decode (copy, c.bytes.size (), &message, &error));
      g_free (copy);
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA);
      g_test_message ("refused: %s", error->message);
      g_assert_nonnull (strstr (error->message, c.says));
      g_assert_true (g_str_has_prefix (error->message, "Not a message of the zel stream: "));
    }
}

/* A hostile sender against the stream camera: a good image, then each bad
 * message; every grab after the first is refused with the decoder's
 * reason, and the camera lives on. */
static void
test_camera_refuses (void)
{
  void *context = zmq_ctx_new ();
  void *push = zmq_socket (context, ZMQ_PUSH);
  g_assert_cmpint (zmq_bind (push, "tcp://127.0.0.1:*"), ==, 0);
  char endpoint[256];
  size_t length = sizeof endpoint;
  // The bind left the port to the system, so the actual endpoint is read back for the camera to
  // connect to.
  zmq_getsockopt (push, ZMQ_LAST_ENDPOINT, endpoint, &length);

  g_autoptr (ZelPluginManager) manager = zel_plugin_manager_new ();
  g_autoptr (GError) error = NULL;
  g_autoptr (ZelCamera) camera = zel_plugin_manager_get_camera (manager, "stream", &error);
  g_assert_no_error (error);
  g_object_set (camera, "endpoint", endpoint, "timeout", 20.0, NULL);

  const Bytes good = image_message (ImageParts ());
  /* The first message goes out once the camera's start has connected. */
  std::thread sender ([&] { zmq_send (push, good.data (), good.size (), 0); });
  // A send on a PUSH socket blocks while it has no peer, so sending from this thread before the
  // start would never return.
  g_assert_true (zel_camera_start_recording (camera, &error));
  // ZeroMQ sockets must not be used by two threads at once, so the sender has to finish before
  // this thread sends on push.
  sender.join ();
  g_assert_no_error (error);
  g_autoptr (ZelFrame) first = zel_camera_grab_new_frame (camera, NULL, &error);
  g_assert_no_error (error);
  g_assert_cmpuint (first->width, ==, 4);
  g_assert_cmpuint (first->camera_frame_id, ==, 5);
  g_assert_cmpint (first->timestamp, ==, -42);
  g_assert_cmpmem (first->data, 24, good.data () + good.size () - 24, 24);

  for (const Malformed &c : malformed_cases ())
    {
      g_test_message ("case: %s", c.what);
      // One send is paired with one grab, which keeps each refusal matched to its own case.
      zmq_send (push, c.bytes.data (), c.bytes.size (), 0);
      g_autoptr (GError) refusal = NULL;
      g_autoptr (ZelFrame) frame = zel_camera_grab_new_frame (camera, NULL, &refusal);
      g_assert_null (frame);
      g_assert_error (refusal, ZEL_CAMERA_ERROR, ZEL_CAMERA_ERROR_FAILED);
      g_assert_nonnull (strstr (refusal->message, "refused a message"));
      g_assert_nonnull (strstr (refusal->message, c.says));
    }

  /* Still recording, and a good frame comes through. */
  zmq_send (push, good.data (), good.size (), 0);
  g_autoptr (ZelFrame) last = zel_camera_grab_new_frame (camera, NULL, &error);
  g_assert_no_error (error);
  g_assert_cmpmem (last->data, 24, good.data () + good.size () - 24, 24);
  g_assert_true (zel_camera_stop_recording (camera, &error));

  // Terminating the context waits until its sockets are closed, so push has to go first.
  zmq_close (push);
  zmq_ctx_term (context);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/stream/message/hand-written", test_hand_written_image);
  g_test_add_func ("/stream/message/round-trip", test_round_trip);
  g_test_add_func ("/stream/message/malformed", test_malformed);
  g_test_add_func ("/stream/camera/refuses", test_camera_refuses);
  return g_test_run ();
}
