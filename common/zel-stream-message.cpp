/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The messages of a zel stream: encoding with libcbor's encoders into a
 * buffer of our own, decoding with its streaming decoder, one item at a
 * time, so that nothing a message claims is allocated or read before the
 * bytes that hold it have been counted.
 */

#include "zel-stream-message.h"

#include <cbor.h>
#include <gio/gio.h>
#include <string.h>

/* ---- Encoding ---- */

namespace {

// Turns frames, settings and the end of a series into CBOR messages, and received bytes back into
// a ZelStreamMessage. Each encoder drives one Writer, announces its map's entry count before the
// entries, and takes the finished buffer with steal(). The decoder pulls items from a Reader,
// whose libcbor callbacks fill one Token per item; it gathers the keys in whatever order they
// come, then checks them against the message's type and pixel format. shape_of() serves both
// directions, so the array written and the array accepted agree. Decoded pixels are not copied:
// the message points into the caller's bytes.
class Writer
{
public:
  Writer () : bytes_ (g_byte_array_sized_new (256)) {}
  ~Writer () { if (bytes_ != NULL) g_byte_array_unref (bytes_); }

  // Hands the buffer to the caller, who must unref it. Clearing bytes_ keeps the destructor from
  // releasing it too; nothing may be written after this, as append() would then work on NULL.
  GByteArray *steal () { GByteArray *bytes = bytes_; bytes_ = NULL; return bytes; }

  // Writes an item's head through one of libcbor's start encoders, which share this signature.
  // Nine bytes are enough for a head: one initial byte and an argument of at most eight. The
  // encoder returns the bytes it used, and just those are appended.
  void head (size_t (*encode) (size_t, unsigned char *, size_t), size_t value)
  {
    guint8 buffer[9];
    append (buffer, encode (value, buffer, sizeof buffer));
  }
  // Writes the head alone: the caller must follow it with exactly n keys and n values, or the
  // reader takes later items for part of this map.
  void map (gsize n) { head (cbor_encode_map_start, n); }
  void array (gsize n) { head (cbor_encode_array_start, n); }
  void tag (guint64 value)
  {
    guint8 buffer[9];
    append (buffer, cbor_encode_tag (value, buffer, sizeof buffer));
  }
  void uint (guint64 value)
  {
    guint8 buffer[9];
    append (buffer, cbor_encode_uint (value, buffer, sizeof buffer));
  }
  // CBOR stores a negative number v as -1 - v, so -1 is written as 0 and -5 as 4. Adding one
  // before the negation keeps G_MININT64 in range: it becomes G_MAXINT64 instead of overflowing.
  void integer (gint64 value)
  {
    guint8 buffer[9];
    if (value >= 0)
      append (buffer, cbor_encode_uint ((guint64) value, buffer, sizeof buffer));
    else
      append (buffer, cbor_encode_negint ((guint64) (-(value + 1)), buffer, sizeof buffer));
  }
  void real (gdouble value)
  {
    guint8 buffer[9];
    append (buffer, cbor_encode_double (value, buffer, sizeof buffer));
  }
  void boolean (gboolean value)
  {
    guint8 buffer[1];
    append (buffer, cbor_encode_bool (value, buffer, sizeof buffer));
  }
  void null ()
  {
    guint8 buffer[1];
    append (buffer, cbor_encode_null (buffer, sizeof buffer));
  }
  // The length written is in bytes, without the terminating NUL. The value must not be NULL, as
  // strlen() reads it at once.
  void text (const gchar *value)
  {
    const gsize length = strlen (value);
    head (cbor_encode_string_start, length);
    append ((const guint8 *) value, length);
  }
  // Announces a byte string without its content. The caller has to append exactly this many bytes
  // after it, which lets large pixel data be added or sent separately from the head.
  void bytes_head (gsize length) { head (cbor_encode_bytestring_start, length); }

private:
  void append (const guint8 *data, gsize length) { g_byte_array_append (bytes_, data, length); }

  // Owned until steal() takes it, NULL afterwards.
  GByteArray *bytes_;
};

const gchar *
format_nick (ZelPixelFormat format)
{
  GEnumClass *klass = (GEnumClass *) g_type_class_ref (zel_pixel_format_get_type ());
  const GEnumValue *value = g_enum_get_value (klass, format);
  const gchar *nick = value != NULL ? value->value_nick : "unknown";

  g_type_class_unref (klass);
  return nick;
}

// Finds the format whose nick is exactly these bytes. The nick comes straight from a message and
// has no terminating NUL, hence the comparison of lengths first and then of bytes; a nick that
// merely begins like another does not match. When none is found, the output is left as it was.
gboolean
format_from_nick (const gchar *nick, gsize length, ZelPixelFormat *format)
{
  GEnumClass *klass = (GEnumClass *) g_type_class_ref (zel_pixel_format_get_type ());
  gboolean found = FALSE;

  for (guint i = 0; i < klass->n_values; i++)
    if (strlen (klass->values[i].value_nick) == length &&
        memcmp (klass->values[i].value_nick, nick, length) == 0)
      {
        *format = (ZelPixelFormat) klass->values[i].value;
        found = TRUE;
        break;
      }
  g_type_class_unref (klass);
  return found;
}

/* How a format's rows go into the multi-dimensional array: the typed
 * array's tag, its element size, and the array's dimensions. */
struct ArrayShape
{
  guint64 tag;
  guint element;
  guint n_dims;
  // Outermost first: rows, then columns, then channels. With two dimensions the third entry is 0
  // and takes no part in comparisons.
  guint64 dims[3];
};

// Gives the shape that the encoder writes and that the decoder demands. A MONO16 frame 640 wide
// and 480 high gives 480 × 640 elements of two bytes; an RGB8 frame of that size gives 480 × 640 ×
// 3 elements of one byte.
ArrayShape
shape_of (ZelPixelFormat format, guint width, guint height)
{
  switch (format)
    {
    case ZEL_PIXEL_FORMAT_MONO16:
    case ZEL_PIXEL_FORMAT_BAYER_GR16:
    case ZEL_PIXEL_FORMAT_BAYER_RG16:
    case ZEL_PIXEL_FORMAT_BAYER_GB16:
    case ZEL_PIXEL_FORMAT_BAYER_BG16:
      return { ZEL_STREAM_TAG_UINT16_LE, 2, 2, { height, width, 0 } };
    case ZEL_PIXEL_FORMAT_RGB8:
    case ZEL_PIXEL_FORMAT_BGR8:
      return { ZEL_STREAM_TAG_UINT8, 1, 3, { height, width, 3 } };
    // Packed pixels share bytes, so there is no element per pixel: the second dimension is the
    // number of bytes in a row, not the width.
    case ZEL_PIXEL_FORMAT_MONO12_PACKED:
    case ZEL_PIXEL_FORMAT_MONO10_PACKED:
      return { ZEL_STREAM_TAG_UINT8, 1, 2,
               { height, zel_pixel_format_get_row_size (format, width), 0 } };
    default:
      return { ZEL_STREAM_TAG_UINT8, 1, 2, { height, width, 0 } };
    }
}

/* A value of a setting or of a frame, or nothing for a type that the form
 * does not carry. */
gboolean
write_value (Writer &writer, const GValue *value)
{
  // The fundamental type is switched on, so a value of any registered enum type reaches the enum
  // case, not just one known here.
  switch (G_TYPE_FUNDAMENTAL (G_VALUE_TYPE (value)))
    {
    case G_TYPE_BOOLEAN:
      writer.boolean (g_value_get_boolean (value));
      return TRUE;
    case G_TYPE_INT:
      writer.integer (g_value_get_int (value));
      return TRUE;
    case G_TYPE_UINT:
      writer.uint (g_value_get_uint (value));
      return TRUE;
    case G_TYPE_LONG:
      writer.integer (g_value_get_long (value));
      return TRUE;
    case G_TYPE_ULONG:
      writer.uint (g_value_get_ulong (value));
      return TRUE;
    case G_TYPE_INT64:
      writer.integer (g_value_get_int64 (value));
      return TRUE;
    case G_TYPE_UINT64:
      writer.uint (g_value_get_uint64 (value));
      return TRUE;
    case G_TYPE_FLOAT:
      writer.real (g_value_get_float (value));
      return TRUE;
    case G_TYPE_DOUBLE:
      writer.real (g_value_get_double (value));
      return TRUE;
    case G_TYPE_STRING:
      // A NULL string becomes an empty text, so the two cannot be told apart after decoding.
      writer.text (g_value_get_string (value) != NULL ? g_value_get_string (value) : "");
      return TRUE;
    case G_TYPE_ENUM:
      {
        GEnumClass *klass = (GEnumClass *) g_type_class_ref (G_VALUE_TYPE (value));
        const GEnumValue *item = g_enum_get_value (klass, g_value_get_enum (value));
        // A number without a registered enum value has no nick; it goes out as an integer rather
        // than being lost.
        if (item != NULL)
          writer.text (item->value_nick);
        else
          writer.integer (g_value_get_enum (value));
        g_type_class_unref (klass);
        return TRUE;
      }
    default:
      return FALSE;
    }
}

// Tells beforehand whether write_value() would write something. The two switches must list the
// same types: a type in one alone would make the count in the map's head differ from the entries
// that follow it.
gboolean
value_carried (const GValue *value)
{
  switch (G_TYPE_FUNDAMENTAL (G_VALUE_TYPE (value)))
    {
    case G_TYPE_BOOLEAN: case G_TYPE_INT: case G_TYPE_UINT: case G_TYPE_LONG: case G_TYPE_ULONG:
    case G_TYPE_INT64: case G_TYPE_UINT64: case G_TYPE_FLOAT: case G_TYPE_DOUBLE:
    case G_TYPE_STRING: case G_TYPE_ENUM:
      return TRUE;
    default:
      return FALSE;
    }
}

// Takes two passes, because the map's head carries the count and comes before the entries. Values
// of types that are not carried are left out of both, so three values of which one is a boxed type
// give a map of two.
void
write_values (Writer &writer, const ZelStreamValues &values)
{
  gsize n = 0;

  for (const auto &item : values)
    n += value_carried (&item.second);
  writer.map (n);
  for (const auto &item : values)
    if (value_carried (&item.second))
      {
        writer.text (item.first.c_str ());
        write_value (writer, &item.second);
      }
}

// Writes six entries of the map that the caller has opened. Both callers count these six in their
// map's head, so an entry added here has to be added to their counts as well.
void
write_geometry (Writer &writer, const ZelFrameLayout *layout)
{
  writer.text ("width");
  writer.uint (layout->width);
  writer.text ("height");
  writer.uint (layout->height);
  writer.text ("x");
  writer.uint (layout->x);
  writer.text ("y");
  writer.uint (layout->y);
  writer.text ("format");
  writer.text (format_nick (layout->format));
  writer.text ("bits");
  writer.uint (layout->bits);
}

} /* namespace */

GByteArray *
zel_stream_encode_start (guint64                series,
                         const ZelFrameLayout  *layout,
                         const ZelStreamValues &settings)
{
  Writer writer;

  writer.tag (ZEL_STREAM_TAG_SELF_DESCRIBED);
  // Three entries before the geometry, six of the geometry, and the settings: 3 + 6 + 1 = 10. The
  // number must change with the entries below.
  writer.map (10);
  writer.text ("type");
  writer.text ("start");
  writer.text ("version");
  writer.uint (ZEL_STREAM_FORM_VERSION);
  writer.text ("series_id");
  writer.uint (series);
  write_geometry (writer, layout);
  writer.text ("settings");
  write_values (writer, settings);
  return writer.steal ();
}

// Encodes everything of an image message up to its pixels. The data entry comes last, so the
// result followed by the pixel bytes, as many as are returned in pixel_bytes, is a whole message.
GByteArray *
zel_stream_encode_image_head (guint64         series,
                              const ZelFrame *frame,
                              gsize          *pixel_bytes)
{
  Writer writer;
  ZelFrameLayout layout;

  zel_frame_get_layout (frame, &layout);
  writer.tag (ZEL_STREAM_TAG_SELF_DESCRIBED);
  // Seven entries before the geometry, six of the geometry, then values and data: 7 + 6 + 2 = 15.
  writer.map (15);
  writer.text ("type");
  writer.text ("image");
  writer.text ("series_id");
  writer.uint (series);
  writer.text ("sequence");
  writer.uint (frame->sequence);
  writer.text ("timestamp");
  // A frame without a timestamp sends null, which read_int() turns back into ZEL_FRAME_TIME_NONE;
  // the sentinel itself does not travel as a number.
  if (frame->timestamp == ZEL_FRAME_TIME_NONE)
    writer.null ();
  else
    writer.integer (frame->timestamp);
  writer.text ("arrival_time");
  writer.integer (frame->arrival_time);
  writer.text ("status");
  writer.text (frame->status == ZEL_FRAME_STATUS_COMPLETE ? "complete" : "incomplete");
  writer.text ("missing");
  writer.uint (frame->missing);
  write_geometry (writer, &layout);

  ZelStreamValues values;
  g_auto (GStrv) names = zel_frame_get_meta_names (frame);
  for (guint i = 0; names != NULL && names[i] != NULL; i++)
    {
      // The copy is not unset in this loop: emplace_back() copies the plain struct, and with it
      // the ownership of what the value holds. The loop after write_values() releases each one
      // once.
      GValue copy = G_VALUE_INIT;
      const GValue *value = zel_frame_get_meta (frame, names[i]);

      g_value_init (&copy, G_VALUE_TYPE (value));
      g_value_copy (value, &copy);
      values.emplace_back (names[i], copy);
    }
  writer.text ("values");
  write_values (writer, values);
  for (auto &item : values)
    g_value_unset (&item.second);

  const ArrayShape shape = shape_of (layout.format, layout.width, layout.height);
  // The size of the rows without any padding, which may be less than the frame's own buffer takes.
  // The cast comes before the product so that it is computed in gsize.
  const gsize packed = (gsize) layout.height * zel_pixel_format_get_row_size (layout.format,
                                                                               layout.width);
  writer.text ("data");
  writer.tag (ZEL_STREAM_TAG_MULTI_DIMENSIONAL);
  writer.array (2);
  writer.array (shape.n_dims);
  for (guint i = 0; i < shape.n_dims; i++)
    writer.uint (shape.dims[i]);
  writer.tag (shape.tag);
  // Promises the pixel bytes, which are not in this buffer. Anything other than exactly this many
  // bytes after the head makes the message invalid.
  writer.bytes_head (packed);
  *pixel_bytes = packed;
  return writer.steal ();
}

// Copies the rows to the output one after the other, leaving out the bytes between the end of a
// row and the next stride. The output must have room for the height times the row size.
void
zel_stream_pack_pixels (const ZelFrame *frame,
                        guint8         *out)
{
  const gsize row = zel_frame_get_row_size (frame);

  if (frame->height == 0)
    return;
  // Rows without padding already lie as the message wants them, so a single copy does.
  if (frame->stride == row)
    {
      memcpy (out, frame->data, row * frame->height);
      return;
    }
  // With rows of 640 bytes and a stride of 768, row 2 is read from byte 1536 and written at byte
  // 1280. Just the row's own bytes are read, so the last row needs no padding behind it.
  for (guint y = 0; y < frame->height; y++)
    memcpy (out + (gsize) y * row, frame->data + (gsize) y * frame->stride, row);
}

GBytes *
zel_stream_encode_image (guint64         series,
                         const ZelFrame *frame)
{
  gsize pixel_bytes = 0;
  GByteArray *bytes = zel_stream_encode_image_head (series, frame, &pixel_bytes);
  // Kept before the array grows, because its length then includes the pixels; this is where they
  // begin.
  const guint head = bytes->len;

  g_byte_array_set_size (bytes, head + pixel_bytes);
  // The data pointer is taken after the resize, which may have moved the buffer. The bytes added
  // by the resize are not initialized until this call fills them.
  zel_stream_pack_pixels (frame, bytes->data + head);
  return g_byte_array_free_to_bytes (bytes);
}

GByteArray *
zel_stream_encode_end (guint64       series,
                       guint64       frames,
                       const GError *reason)
{
  Writer writer;

  writer.tag (ZEL_STREAM_TAG_SELF_DESCRIBED);
  // Type, series, frames and reason. The reason is one entry whether it is null or a map of its
  // own.
  writer.map (4);
  writer.text ("type");
  writer.text ("end");
  writer.text ("series_id");
  writer.uint (series);
  writer.text ("frames");
  writer.uint (frames);
  writer.text ("reason");
  // Null stands for an end without an error. An error is sent with its domain as a string, since a
  // quark's number has a meaning only within one process.
  if (reason == NULL)
    writer.null ();
  else
    {
      writer.map (3);
      writer.text ("domain");
      writer.text (g_quark_to_string (reason->domain));
      writer.text ("code");
      writer.integer (reason->code);
      writer.text ("message");
      writer.text (reason->message);
    }
  return writer.steal ();
}

/* ---- Decoding ---- */

ZelStreamMessage::~ZelStreamMessage ()
{
  clear ();
}

// Frees what the message owns, its values and its reason, and sets the defaults that remain for
// keys a message leaves out: no timestamp, a complete status, nothing missing. The decoder relies
// on this at its start, and again when it gives up part of the way through.
void
ZelStreamMessage::clear ()
{
  // The items hold bare GValues without a destructor, so dropping them from the container alone
  // would leak their strings.
  for (auto &item : values)
    g_value_unset (&item.second);
  values.clear ();
  g_clear_error (&reason);
  type = ZEL_STREAM_MESSAGE_START;
  series = 0;
  layout = ZelFrameLayout {};
  sequence = 0;
  timestamp = ZEL_FRAME_TIME_NONE;
  arrival_time = 0;
  status = ZEL_FRAME_STATUS_COMPLETE;
  missing = 0;
  // Just forgotten, not freed: it points into the bytes that were decoded, which belong to whoever
  // passed them.
  pixels = nullptr;
  frames = 0;
}

namespace {

/* Deeper than the form ever goes: a hostile nesting ends here. */
constexpr guint max_depth = 8;
/* More named values than a message carries. */
constexpr guint64 max_values = 4096;

// One decoded item, or the head of one: for an array, map or tag the content follows as further
// tokens. The kind stays NONE when no callback ran.
struct Token
{
  enum Kind { NONE, UINT, NEGINT, BYTES, TEXT, ARRAY, MAP, TAG, REAL, BOOLEAN, NUL, UNDEFINED,
              INDEFINITE } kind = NONE;
  guint64 number = 0;      /* UINT, NEGINT (the value is -1 - number), ARRAY, MAP, TAG */
  gdouble real = 0;
  gboolean boolean = FALSE;
  // Points into the message itself, without a terminating NUL, and is valid as long as those bytes
  // are.
  const guint8 *data = nullptr;   /* BYTES, TEXT */
  gsize length = 0;
};

// The context is the Token that Reader::next() hands to cbor_stream_decode().
#define TOKEN(context) (static_cast<Token *> (context))

// The width in which an integer was encoded is dropped from here on: 5 sent in one byte or in
// eight gives the same token.
void on_uint8 (void *c, uint8_t v) { TOKEN (c)->kind = Token::UINT; TOKEN (c)->number = v; }
void on_uint16 (void *c, uint16_t v) { TOKEN (c)->kind = Token::UINT; TOKEN (c)->number = v; }
void on_uint32 (void *c, uint32_t v) { TOKEN (c)->kind = Token::UINT; TOKEN (c)->number = v; }
void on_uint64 (void *c, uint64_t v) { TOKEN (c)->kind = Token::UINT; TOKEN (c)->number = v; }
void on_neg8 (void *c, uint8_t v) { TOKEN (c)->kind = Token::NEGINT; TOKEN (c)->number = v; }
void on_neg16 (void *c, uint16_t v) { TOKEN (c)->kind = Token::NEGINT; TOKEN (c)->number = v; }
void on_neg32 (void *c, uint32_t v) { TOKEN (c)->kind = Token::NEGINT; TOKEN (c)->number = v; }
void on_neg64 (void *c, uint64_t v) { TOKEN (c)->kind = Token::NEGINT; TOKEN (c)->number = v; }
void on_bytes (void *c, cbor_data d, size_t n)
{ TOKEN (c)->kind = Token::BYTES; TOKEN (c)->data = d; TOKEN (c)->length = n; }
void on_text (void *c, cbor_data d, size_t n)
{ TOKEN (c)->kind = Token::TEXT; TOKEN (c)->data = d; TOKEN (c)->length = n; }
void on_array (void *c, size_t n) { TOKEN (c)->kind = Token::ARRAY; TOKEN (c)->number = n; }
void on_map (void *c, size_t n) { TOKEN (c)->kind = Token::MAP; TOKEN (c)->number = n; }
void on_tag (void *c, uint64_t v) { TOKEN (c)->kind = Token::TAG; TOKEN (c)->number = v; }
void on_float (void *c, float v) { TOKEN (c)->kind = Token::REAL; TOKEN (c)->real = v; }
void on_double (void *c, double v) { TOKEN (c)->kind = Token::REAL; TOKEN (c)->real = v; }
void on_null (void *c) { TOKEN (c)->kind = Token::NUL; }
void on_undefined (void *c) { TOKEN (c)->kind = Token::UNDEFINED; }
void on_boolean (void *c, bool v) { TOKEN (c)->kind = Token::BOOLEAN; TOKEN (c)->boolean = v; }
// Strings, arrays and maps of indefinite length, and the break that ends them, all become this one
// kind, which Reader::next() refuses. The rest of the decoder can thus count on every length being
// known in advance.
void on_indefinite (void *c) { TOKEN (c)->kind = Token::INDEFINITE; }

const cbor_callbacks &
token_callbacks ()
{
  // Built once, on first use. Starting from libcbor's empty callbacks leaves no member unset.
  static const cbor_callbacks callbacks = [] {
    cbor_callbacks c = cbor_empty_callbacks;
    c.uint8 = on_uint8; c.uint16 = on_uint16; c.uint32 = on_uint32; c.uint64 = on_uint64;
    c.negint8 = on_neg8; c.negint16 = on_neg16; c.negint32 = on_neg32; c.negint64 = on_neg64;
    c.byte_string = on_bytes; c.string = on_text;
    c.byte_string_start = on_indefinite; c.string_start = on_indefinite;
    c.indef_array_start = on_indefinite; c.indef_map_start = on_indefinite;
    c.indef_break = on_indefinite;
    c.array_start = on_array; c.map_start = on_map; c.tag = on_tag;
    c.float2 = on_float; c.float4 = on_float; c.float8 = on_double;
    c.null = on_null; c.undefined = on_undefined; c.boolean = on_boolean;
    return c;
  } ();
  return callbacks;
}

// Sets the error and returns FALSE, so that a caller can refuse and return in one statement. Every
// refusal has the same domain and code, G_IO_ERROR_INVALID_DATA; the text alone tells them apart.
gboolean G_GNUC_PRINTF (2, 3)
refuse (GError **error, const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *message = g_strdup_vprintf (format, args);
  va_end (args);
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Not a message of the zel stream: %s",
               message);
  return FALSE;
}

class Reader
{
public:
  Reader (const guint8 *data, gsize size) : data_ (data), size_ (size) {}

  // Reads one item and moves past it. On failure the offset stays where it was, so it names the
  // byte at fault. A string's content belongs to its item and is passed over here; the content of
  // arrays, maps and tags takes further calls.
  gboolean next (Token &token, GError **error)
  {
    // The callbacks set just the fields of their kind, so anything left from an earlier item has
    // to go first.
    token = Token ();
    if (offset_ >= size_)
      return refuse (error, "it ends after %" G_GSIZE_FORMAT " bytes, inside an item", size_);
    const cbor_decoder_result result =
      cbor_stream_decode (data_ + offset_, size_ - offset_, &token_callbacks (), &token);
    // libcbor reports this when an item's head is cut short and also when a string claims more
    // bytes than are left, so a string token lies wholly within the message.
    if (result.status == CBOR_DECODER_NEDATA)
      return refuse (error, "an item at byte %" G_GSIZE_FORMAT " claims more than the %"
                     G_GSIZE_FORMAT " bytes that follow (a truncated message)", offset_,
                     size_ - offset_);
    if (result.status != CBOR_DECODER_FINISHED || result.read == 0)
      return refuse (error, "byte %" G_GSIZE_FORMAT " is not CBOR", offset_);
    if (token.kind == Token::INDEFINITE)
      return refuse (error, "an item of indefinite length at byte %" G_GSIZE_FORMAT, offset_);
    if (token.kind == Token::NONE)
      return refuse (error, "byte %" G_GSIZE_FORMAT " holds a CBOR item that the form has no use for",
                     offset_);
    offset_ += result.read;
    return TRUE;
  }

  /* Skips the rest of an item whose first token is @token. */
  gboolean skip (const Token &token, guint depth, GError **error)
  {
    // Callers start at depth 1 and each level adds one. Seven arrays around a number pass, as the
    // number is at depth 8; with an eighth array the number is at depth 9 and is refused.
    if (depth > max_depth)
      return refuse (error, "items nest deeper than %u", max_depth);
    guint64 n = 0;
    if (token.kind == Token::ARRAY)
      n = token.number;
    else if (token.kind == Token::MAP)
      {
        // Each entry is a key and a value. The check keeps the doubling from wrapping round to a
        // small number, which would pass the test against the bytes left.
        if (token.number > G_MAXUINT64 / 2)
          return refuse (error, "a map claims %" G_GUINT64_FORMAT " entries", token.number);
        n = 2 * token.number;
      }
    else if (token.kind == Token::TAG)
      n = 1;
    /* Every item takes a byte at least: a claim beyond the bytes left
     * ends in a refusal before long. */
    if (n > remaining ())
      return refuse (error, "an item claims %" G_GUINT64_FORMAT " items in the %" G_GSIZE_FORMAT
                     " bytes left", n, remaining ());
    // Numbers, strings and other simple items leave n at 0, so the loop does nothing for them:
    // next() has already taken them whole.
    for (guint64 i = 0; i < n; i++)
      {
        Token inner;
        if (!next (inner, error) || !skip (inner, depth + 1, error))
          return FALSE;
      }
    return TRUE;
  }

  gsize remaining () const { return size_ - offset_; }
  gsize offset () const { return offset_; }

private:
  const guint8 *data_;
  gsize size_;
  gsize offset_ = 0;
};

// Compares the whole text: one that is longer or shorter does not match, nor does an item of
// another kind with the same bytes.
gboolean
text_is (const Token &token, const gchar *text)
{
  const gsize length = strlen (text);

  return token.kind == Token::TEXT && token.length == length &&
         memcmp (token.data, text, length) == 0;
}

std::string
text_of (const Token &token)
{
  return std::string ((const gchar *) token.data, token.length);
}

/* What a key's value was read as. */
gboolean
read_uint (Reader &reader, const gchar *key, guint64 limit, guint64 *out, GError **error)
{
  Token token;

  if (!reader.next (token, error))
    return FALSE;
  if (token.kind != Token::UINT)
    return refuse (error, "“%s” is not an unsigned integer", key);
  // The limit itself is allowed. Callers choose it to fit the type that the number is later cast
  // to, so those casts lose nothing.
  if (token.number > limit)
    return refuse (error, "“%s” is %" G_GUINT64_FORMAT ", beyond %" G_GUINT64_FORMAT, key,
                   token.number, limit);
  *out = token.number;
  return TRUE;
}

// Accepts what fits a signed 64-bit integer. A NEGINT of 0 gives -1 and one of G_MAXINT64 gives
// G_MININT64; both kinds are refused above G_MAXINT64, where the conversion would overflow.
gboolean
token_int64 (const Token &token, gint64 *out)
{
  if (token.kind == Token::UINT && token.number <= (guint64) G_MAXINT64)
    *out = (gint64) token.number;
  else if (token.kind == Token::NEGINT && token.number <= (guint64) G_MAXINT64)
    *out = -1 - (gint64) token.number;
  else
    return FALSE;
  return TRUE;
}

gboolean
read_int (Reader &reader, const gchar *key, gboolean nullable, gint64 *out, GError **error)
{
  Token token;

  if (!reader.next (token, error))
    return FALSE;
  if (nullable && token.kind == Token::NUL)
    {
      *out = ZEL_FRAME_TIME_NONE;
      return TRUE;
    }
  // Where null is allowed, a number equal to ZEL_FRAME_TIME_NONE is refused, so null remains the
  // one way to say that there is no time.
  if (!token_int64 (token, out) || (nullable && *out == ZEL_FRAME_TIME_NONE))
    return refuse (error, "“%s” is not an integer of 64 bits", key);
  return TRUE;
}

gboolean
read_text (Reader &reader, const gchar *key, Token &token, GError **error)
{
  if (!reader.next (token, error))
    return FALSE;
  if (token.kind != Token::TEXT)
    return refuse (error, "“%s” is not a text", key);
  return TRUE;
}

/* A map of named scalar values. */
gboolean
read_values (Reader &reader, const gchar *key, ZelStreamValues &values, GError **error)
{
  Token token;

  if (!reader.next (token, error))
    return FALSE;
  if (token.kind != Token::MAP)
    return refuse (error, "“%s” is not a map", key);
  // An entry takes at least two bytes, one for its name and one for its value, so ten bytes left
  // can hold five entries at most. A larger claim is refused before the loop begins.
  if (token.number > max_values || token.number > reader.remaining () / 2)
    return refuse (error, "“%s” claims %" G_GUINT64_FORMAT " entries", key, token.number);
  const guint64 n = token.number;
  for (guint64 i = 0; i < n; i++)
    {
      Token name, value;

      if (!reader.next (name, error))
        return FALSE;
      if (name.kind != Token::TEXT || name.length == 0)
        return refuse (error, "a name in “%s” is not a text", key);
      if (!reader.next (value, error))
        return FALSE;

      // Each check below comes before g_value_init(), so a refusal leaves nothing in this value to
      // release. Entries already added stay in the container; the decoder clears them when this
      // function fails.
      GValue held = G_VALUE_INIT;
      gint64 integer;
      switch (value.kind)
        {
        // The types sent are not restored: an unsigned integer up to G_MAXINT64 comes back as a
        // signed 64-bit value, as a negative one does, and just a greater one as unsigned.
        case Token::UINT:
          if (value.number > (guint64) G_MAXINT64)
            {
              g_value_init (&held, G_TYPE_UINT64);
              g_value_set_uint64 (&held, value.number);
              break;
            }
          G_GNUC_FALLTHROUGH;
        case Token::NEGINT:
          if (!token_int64 (value, &integer))
            return refuse (error, "“%s” in “%s” is beyond 64 bits", text_of (name).c_str (), key);
          g_value_init (&held, G_TYPE_INT64);
          g_value_set_int64 (&held, integer);
          break;
        case Token::REAL:
          g_value_init (&held, G_TYPE_DOUBLE);
          g_value_set_double (&held, value.real);
          break;
        case Token::BOOLEAN:
          g_value_init (&held, G_TYPE_BOOLEAN);
          g_value_set_boolean (&held, value.boolean);
          break;
        case Token::TEXT:
          if (!g_utf8_validate ((const gchar *) value.data, value.length, NULL))
            return refuse (error, "“%s” in “%s” is not UTF-8", text_of (name).c_str (), key);
          g_value_init (&held, G_TYPE_STRING);
          g_value_take_string (&held, g_strndup ((const gchar *) value.data, value.length));
          break;
        default:
          return refuse (error, "“%s” in “%s” is not a number, a boolean or a text",
                         text_of (name).c_str (), key);
        }
      // The container takes over the string that the value may hold, so it is not unset here. A
      // name that comes twice is added twice.
      values.emplace_back (text_of (name), held);
    }
  return TRUE;
}

/* The data: tag 40 [[dims…], typed array]. */
gboolean
read_data (Reader &reader, ArrayShape &shape, const guint8 **bytes, gsize *length, GError **error)
{
  Token token;

  if (!reader.next (token, error))
    return FALSE;
  if (token.kind != Token::TAG || token.number != ZEL_STREAM_TAG_MULTI_DIMENSIONAL)
    return refuse (error, "“data” is not a multi-dimensional array (tag %d)",
                   ZEL_STREAM_TAG_MULTI_DIMENSIONAL);
  if (!reader.next (token, error))
    return FALSE;
  if (token.kind != Token::ARRAY || token.number != 2)
    return refuse (error, "the array of “data” is not [dimensions, elements]");
  if (!reader.next (token, error))
    return FALSE;
  // The upper bound also protects the shape's array, which has room for three dimensions.
  if (token.kind != Token::ARRAY || token.number < 2 || token.number > 3)
    return refuse (error, "“data” has not 2 or 3 dimensions");
  shape.n_dims = (guint) token.number;
  for (guint i = 0; i < shape.n_dims; i++)
    if (!read_uint (reader, "data's dimension", G_MAXUINT32, &shape.dims[i], error))
      return FALSE;
  if (!reader.next (token, error))
    return FALSE;
  // The dimensions are read and this tag accepted without regard to the pixel format, which may
  // come later in the map. The decoder compares the shape once all keys are in.
  if (token.kind != Token::TAG ||
      (token.number != ZEL_STREAM_TAG_UINT8 && token.number != ZEL_STREAM_TAG_UINT16_LE))
    return refuse (error, "the elements of “data” are not a typed array of uint8 (tag %d) or "
                   "little-endian uint16 (tag %d)", ZEL_STREAM_TAG_UINT8,
                   ZEL_STREAM_TAG_UINT16_LE);
  shape.tag = token.number;
  shape.element = shape.tag == ZEL_STREAM_TAG_UINT8 ? 1 : 2;
  /* The byte string's length has been checked against the bytes that the
   * message holds before it is read. */
  if (!reader.next (token, error))
    return FALSE;
  if (token.kind != Token::BYTES)
    return refuse (error, "the typed array of “data” is not a byte string");
  *bytes = token.data;
  *length = token.length;
  return TRUE;
}

// Each value is an index into key_names and into the decoder's table of keys seen. N_KEYS is their
// number and also stands for a key that was not found.
enum Key
{
  KEY_TYPE, KEY_VERSION, KEY_SERIES, KEY_SEQUENCE, KEY_TIMESTAMP, KEY_ARRIVAL, KEY_STATUS,
  KEY_MISSING, KEY_WIDTH, KEY_HEIGHT, KEY_X, KEY_Y, KEY_FORMAT, KEY_BITS, KEY_VALUES,
  KEY_SETTINGS, KEY_DATA, KEY_FRAMES, KEY_REASON, N_KEYS
};

// In the order of the enum above. A name out of place would have its value read as another key's,
// and a name left out would leave a NULL at the end, on which text_is() would fail.
const gchar *const key_names[N_KEYS] = {
  "type", "version", "series_id", "sequence", "timestamp", "arrival_time", "status", "missing",
  "width", "height", "x", "y", "format", "bits", "values", "settings", "data", "frames",
  "reason",
};

// Null leaves the reason unset and is a success: the series ended without an error. Otherwise a
// GError is built from the map's entries, with defaults for those that are absent, and the
// caller's message owns it.
gboolean
read_reason (Reader &reader, GError **reason, GError **error)
{
  Token token;

  if (!reader.next (token, error))
    return FALSE;
  if (token.kind == Token::NUL)
    return TRUE;
  if (token.kind != Token::MAP || token.number > 16)
    return refuse (error, "“reason” is neither null nor a map");
  std::string domain = "zel-stream-error", message;
  gint64 code = 0;
  for (guint64 i = 0; i < token.number; i++)
    {
      Token key, value;
      if (!reader.next (key, error))
        return FALSE;
      if (text_is (key, "domain") || text_is (key, "message"))
        {
          if (!read_text (reader, "reason", value, error))
            return FALSE;
          // A NUL within the length given also fails this check, so the text is not cut short when
          // it is later passed on as a C string.
          if (!g_utf8_validate ((const gchar *) value.data, value.length, NULL))
            return refuse (error, "the “reason” is not UTF-8");
          (text_is (key, "domain") ? domain : message) = text_of (value);
        }
      else if (text_is (key, "code"))
        {
          if (!read_int (reader, "code", FALSE, &code, error))
            return FALSE;
          // A GError's code is an int; without this check the cast below could turn the number
          // into a different one.
          if (code < G_MININT || code > G_MAXINT)
            return refuse (error, "the reason's “code” is beyond an int");
        }
      else if (!reader.next (value, error) || !reader.skip (value, 1, error))
        return FALSE;
    }
  g_set_error_literal (reason, g_quark_from_string (domain.c_str ()), (gint) code,
                       message.empty () ? "the sender gave no reason" : message.c_str ());
  return TRUE;
}

} /* namespace */

// Works in three steps: reads the one map of the message, checks that the keys its type needs are
// there, then checks the values against each other. On success the pixels of an image point into
// the data given, which must outlive their use.
gboolean
zel_stream_message_decode (const guint8     *data,
                           gsize             size,
                           ZelStreamMessage *message,
                           GError          **error)
{
  g_return_val_if_fail (message != NULL, FALSE);

  message->clear ();
  if (data == NULL || size == 0)
    return refuse (error, "the message is empty");

  Reader reader (data, size);
  Token token;
  if (!reader.next (token, error))
    return FALSE;
  // The tag that marks the bytes as CBOR may be there or not. The next item is read just when it
  // is, so in both cases the token ends up being what should be the map.
  if (token.kind == Token::TAG && token.number == ZEL_STREAM_TAG_SELF_DESCRIBED &&
      !reader.next (token, error))
    return FALSE;
  if (token.kind != Token::MAP)
    return refuse (error, "it is not a map");
  if (token.number > 64)
    return refuse (error, "its map claims %" G_GUINT64_FORMAT " entries", token.number);

  // Refuses a key that comes twice and later tells an absent key from one whose value is 0.
  gboolean seen[N_KEYS] = { FALSE };
  guint64 width = 0, height = 0, x = 0, y = 0, bits = 0, version = 0, missing = 0;
  // Kept as they stand in the message until the whole map is read, since their meaning depends on
  // keys that may come after them. They point into the data, so clearing the message does not
  // affect them.
  Token type, format, status;
  ArrayShape shape {};
  const guint8 *pixels = NULL;
  gsize pixels_length = 0;
  const guint64 n = token.number;

  for (guint64 i = 0; i < n; i++)
    {
      Token key_token;
      if (!reader.next (key_token, error))
        return FALSE;
      if (key_token.kind != Token::TEXT)
        return refuse (error, "a key of its map is not a text");
      guint key = 0;
      // Ends at N_KEYS when no name matches.
      while (key < N_KEYS && !text_is (key_token, key_names[key]))
        key++;
      if (key == N_KEYS)
        {
          /* A key of a later form: skipped. */
          Token value;
          if (!reader.next (value, error) || !reader.skip (value, 1, error))
            return FALSE;
          continue;
        }
      // Besides giving two answers to one question, a second reason would be set over an error
      // that is already there.
      if (seen[key])
        return refuse (error, "the key “%s” comes twice", key_names[key]);
      seen[key] = TRUE;

      gboolean read = FALSE;
      switch ((Key) key)
        {
        case KEY_TYPE: read = read_text (reader, "type", type, error); break;
        case KEY_VERSION: read = read_uint (reader, "version", G_MAXUINT32, &version, error); break;
        case KEY_SERIES: read = read_uint (reader, "series_id", G_MAXUINT64, &message->series, error); break;
        // The greatest 64-bit number is refused as a sequence number.
        case KEY_SEQUENCE: read = read_uint (reader, "sequence", G_MAXUINT64 - 1, &message->sequence, error); break;
        case KEY_TIMESTAMP: read = read_int (reader, "timestamp", TRUE, &message->timestamp, error); break;
        case KEY_ARRIVAL: read = read_int (reader, "arrival_time", FALSE, &message->arrival_time, error); break;
        case KEY_STATUS: read = read_text (reader, "status", status, error); break;
        case KEY_MISSING: read = read_uint (reader, "missing", G_MAXSIZE, &missing, error); break;
        case KEY_WIDTH: read = read_uint (reader, "width", G_MAXUINT32, &width, error); break;
        case KEY_HEIGHT: read = read_uint (reader, "height", G_MAXUINT32, &height, error); break;
        case KEY_X: read = read_uint (reader, "x", G_MAXUINT32, &x, error); break;
        case KEY_Y: read = read_uint (reader, "y", G_MAXUINT32, &y, error); break;
        case KEY_FORMAT: read = read_text (reader, "format", format, error); break;
        case KEY_BITS: read = read_uint (reader, "bits", 16, &bits, error); break;
        // A start message's settings and an image's values fill the same container, under either
        // name.
        case KEY_VALUES: case KEY_SETTINGS:
          read = read_values (reader, key_names[key], message->values, error);
          break;
        case KEY_DATA: read = read_data (reader, shape, &pixels, &pixels_length, error); break;
        case KEY_FRAMES: read = read_uint (reader, "frames", G_MAXUINT64, &message->frames, error); break;
        case KEY_REASON: read = read_reason (reader, &message->reason, error); break;
        case N_KEYS: break;
        }
      if (!read)
        {
          // Some of the values may have been stored before the failure, so the message is emptied
          // rather than left half filled.
          message->clear ();
          return FALSE;
        }
    }
  // The bytes must hold this one map and nothing after it, so two messages joined together are
  // refused.
  if (reader.remaining () != 0)
    {
      message->clear ();
      return refuse (error, "%" G_GSIZE_FORMAT " bytes follow its map", reader.remaining ());
    }

  /* What each type needs. */
  static const Key start_keys[] = { KEY_SERIES, KEY_WIDTH, KEY_HEIGHT, KEY_FORMAT, KEY_BITS };
  // Keys that are absent from this list may be left out. The position, arrival time and missing
  // bytes are then 0, the timestamp is none, the status complete and the values empty.
  static const Key image_keys[] = { KEY_SERIES, KEY_SEQUENCE, KEY_WIDTH, KEY_HEIGHT, KEY_FORMAT,
                                    KEY_BITS, KEY_DATA };
  static const Key end_keys[] = { KEY_SERIES };
  const Key *needed;
  gsize n_needed;

  if (!seen[KEY_TYPE])
    return message->clear (), refuse (error, "it has no “type”");
  if (text_is (type, "start"))
    message->type = ZEL_STREAM_MESSAGE_START, needed = start_keys, n_needed = G_N_ELEMENTS (start_keys);
  else if (text_is (type, "image"))
    message->type = ZEL_STREAM_MESSAGE_IMAGE, needed = image_keys, n_needed = G_N_ELEMENTS (image_keys);
  else if (text_is (type, "end"))
    message->type = ZEL_STREAM_MESSAGE_END, needed = end_keys, n_needed = G_N_ELEMENTS (end_keys);
  else
    return message->clear (), refuse (error, "its “type” is not start, image or end");
  for (gsize i = 0; i < n_needed; i++)
    if (!seen[needed[i]])
      return message->clear (), refuse (error, "its %s message has no “%s”",
                                        text_of (type).c_str (), key_names[needed[i]]);
  // An end describes no frame; any geometry it carries has been read but is not checked or stored.
  if (message->type == ZEL_STREAM_MESSAGE_END)
    return TRUE;

  ZelPixelFormat pixel_format;
  if (!format_from_nick ((const gchar *) format.data, format.length, &pixel_format))
    return message->clear (), refuse (error, "“%s” is not a pixel format",
                                      g_utf8_validate ((const gchar *) format.data, format.length,
                                                       NULL) ? text_of (format).c_str () : "?");
  // Both numbers were limited to 32 bits when read, so the casts keep them whole. The layout that
  // this fills gives the size against which the pixel data is measured below.
  if (width == 0 || height == 0 ||
      !zel_frame_layout_init (&message->layout, pixel_format, (guint) width, (guint) height))
    return message->clear (), refuse (error, "a frame of %" G_GUINT64_FORMAT " × %"
                                      G_GUINT64_FORMAT " is empty or too large", width, height);
  message->layout.x = (guint) x;
  message->layout.y = (guint) y;
  // The reader let through up to 16; here the format sets the bound. For RGB8 and BGR8 it is 8,
  // the bits of one channel rather than of the whole pixel, so 12 is refused for them.
  if (bits == 0 || bits > zel_pixel_format_get_bits_per_pixel (pixel_format) ||
      (pixel_format == ZEL_PIXEL_FORMAT_RGB8 || pixel_format == ZEL_PIXEL_FORMAT_BGR8 ? bits > 8 : FALSE))
    return message->clear (), refuse (error, "%" G_GUINT64_FORMAT " bits do not fit a pixel of "
                                      "%s", bits, text_of (format).c_str ());
  message->layout.bits = (guint) bits;
  if (message->type == ZEL_STREAM_MESSAGE_START)
    return TRUE;

  /* The image's array: its shape is the format's, and its bytes exactly
   * those of the frame's rows. */
  const ArrayShape expected = shape_of (pixel_format, (guint) width, (guint) height);
  // The number of dimensions is compared before the dimensions, and just that many of them. A 640
  // × 480 RGB8 frame must say 480, 640, 3; the same bytes described as 480 × 1920 are refused.
  if (shape.tag != expected.tag || shape.n_dims != expected.n_dims ||
      memcmp (shape.dims, expected.dims, sizeof (guint64) * expected.n_dims) != 0)
    return message->clear (), refuse (error, "“data” is not shaped as a %" G_GUINT64_FORMAT " × %"
                                      G_GUINT64_FORMAT " frame of %s", width, height,
                                      text_of (format).c_str ());
  // The dimensions are mere claims until this: afterwards a reader may take layout.size bytes from
  // the pixels without going past the byte string.
  if (pixels_length != message->layout.size)
    return message->clear (), refuse (error, "“data” holds %" G_GSIZE_FORMAT " bytes; a %"
                                      G_GUINT64_FORMAT " × %" G_GUINT64_FORMAT " frame of %s takes %"
                                      G_GSIZE_FORMAT, pixels_length, width, height,
                                      text_of (format).c_str (), message->layout.size);
  if (seen[KEY_STATUS] && text_is (status, "incomplete"))
    message->status = ZEL_FRAME_STATUS_INCOMPLETE;
  else if (seen[KEY_STATUS] && !text_is (status, "complete"))
    return message->clear (), refuse (error, "its “status” is not complete or incomplete");
  // A complete frame misses nothing, and no frame can miss more than it holds. An incomplete one
  // with 0 missing bytes is accepted. The bound also makes the number fit the message's field.
  if (missing > message->layout.size ||
      (message->status == ZEL_FRAME_STATUS_COMPLETE && missing != 0))
    return message->clear (), refuse (error, "“missing” says %" G_GUINT64_FORMAT " bytes of a "
                                      "frame of %" G_GSIZE_FORMAT, missing, message->layout.size);
  message->missing = missing;
  message->pixels = pixels;
  return TRUE;
}
