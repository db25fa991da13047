#include "png_shim.h"

#include <png.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

struct qv_png {
  png_structp png;
  png_infop info;
  const uint8_t* data;
  size_t size;
  size_t pos; /* bytes handed to libpng so far */
  int failed;
  char msg[256];
  qv_png_header header;
  int interlaced;
  /* While qv_png_read runs: the caller's rows, and where the image's last
   * decoded row lies (its interlace pass, 0 without interlacing, and its row
   * in the image). */
  uint8_t** rows;
  int last_pass;
  uint32_t last_row;
  int complete; /* every row is in `rows`; libpng was left before the image's end */
};

/* Copies an error text into a caller's buffer, cut to fit, always terminated. */
static void copy_msg(char* dst, size_t dst_size, const char* src) {
  if (dst_size == 0) return;
  strncpy(dst, src ? src : "unknown libpng error", dst_size - 1);
  dst[dst_size - 1] = '\0';
}

static void on_error(png_structp png, png_const_charp msg) {
  qv_png* p = (qv_png*)png_get_error_ptr(png);
  p->failed = 1;
  copy_msg(p->msg, sizeof p->msg, msg);
  png_longjmp(png, 1);
}

static void on_warning(png_structp png, png_const_charp msg) {
  (void)png;
  (void)msg;
}

static void on_read(png_structp png, png_bytep out, png_size_t n) {
  qv_png* p = (qv_png*)png_get_io_ptr(png);
  if (n > p->size - p->pos) png_error(png, "unexpected end of data");
  memcpy(out, p->data + p->pos, n);
  p->pos += n;
}

/* Big-endian 32-bit value at p. */
static uint32_t be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* libpng calls this for every decoded row, after the expand transform and
 * before it copies the row into the caller's buffer. Once it has copied the
 * image's last row it inflates the rest of the compressed stream to its end:
 * whatever the file holds after the image, however much that inflates to
 * (a megabyte of zlib data can hold a gigabyte of zeros). So the last row is
 * copied here, as libpng would copy it, and libpng is left. A row that does
 * not look as expected is left to libpng, which then reads on to the end as
 * it always does. */
static void on_row(png_structp png, png_row_infop row, png_bytep data) {
  qv_png* p = (qv_png*)png_get_io_ptr(png);
  if (p->rows == NULL || png_get_current_pass_number(png) != p->last_pass ||
      png_get_current_row_number(png) != p->last_row || row->pixel_depth % 8 != 0)
    return;
  const size_t bytes = row->pixel_depth / 8; /* per pixel: whole bytes after expanding */
  uint8_t* out = p->rows[p->last_row];
  if (!p->interlaced) {
    if (row->width != p->header.width || row->rowbytes != p->header.rowbytes) return;
    memcpy(out, data, row->rowbytes);
  } else {
    /* The pass's pixels of this row, at their columns; the other passes of
     * the row are in place already. */
    const int pass = p->last_pass;
    if (row->width != PNG_PASS_COLS(p->header.width, pass) || (size_t)p->header.width * bytes != p->header.rowbytes)
      return;
    for (png_uint_32 k = 0; k < row->width; ++k)
      memcpy(out + (size_t)PNG_COL_FROM_PASS_COL(k, pass) * bytes, data + (size_t)k * bytes, bytes);
  }
  p->complete = 1;
  png_longjmp(png, 1);
}

/* After leaving libpng at the last row: the chunk it was reading, the one
 * holding the image's last compressed bytes, must be whole and match its CRC,
 * as libpng checks on finishing it. Its data is not inflated. Returns NULL or
 * a message. */
static const char* check_last_chunk(const qv_png* p) {
  size_t at = 8;
  while (p->size - at >= 8) {
    const size_t len = be32(p->data + at);
    const size_t start = at + 8;
    if (len > p->size - start || p->size - start - len < 4) {
      return p->pos > start ? "unexpected end of data" : NULL;
    }
    const size_t end = start + len;
    if (p->pos > start && p->pos <= end) {
      const uLong crc = crc32_z(crc32(0L, Z_NULL, 0), p->data + at + 4, len + 4);
      return crc == be32(p->data + end) ? NULL : "IDAT: CRC error";
    }
    at = end + 4;
  }
  return NULL;
}

qv_png* qv_png_open(const uint8_t* data, size_t size, size_t chunk_malloc_max) {
  qv_png* p = (qv_png*)calloc(1, sizeof *p);
  if (!p) return NULL;
  p->data = data;
  p->size = size;
  p->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, p, on_error, on_warning);
  if (!p->png) {
    p->failed = 1;
    strcpy(p->msg, "cannot create the libpng read structure");
    return p;
  }
  p->info = png_create_info_struct(p->png);
  if (!p->info) {
    p->failed = 1;
    strcpy(p->msg, "cannot create the libpng info structure");
    return p;
  }
  if (setjmp(png_jmpbuf(p->png))) return p;
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) png_error(p->png, "invalid PNG signature");
  png_set_read_fn(p->png, p, on_read);
  png_set_chunk_malloc_max(p->png, chunk_malloc_max);
  png_read_info(p->png, p->info);
  p->header.source_color_type = png_get_color_type(p->png, p->info);
  p->header.source_bit_depth = png_get_bit_depth(p->png, p->info);
  p->header.source_channels = png_get_channels(p->png, p->info);
  /* Palette to RGB(A), grey below 8 bits to 8 bits, tRNS to alpha; no gamma
   * handling, so samples stay as stored. */
  png_set_expand(p->png);
  p->interlaced = png_set_interlace_handling(p->png) > 1;
  png_set_read_user_transform_fn(p->png, on_row);
  png_read_update_info(p->png, p->info);
  p->header.width = png_get_image_width(p->png, p->info);
  p->header.height = png_get_image_height(p->png, p->info);
  p->header.color_type = png_get_color_type(p->png, p->info);
  p->header.bit_depth = png_get_bit_depth(p->png, p->info);
  p->header.channels = png_get_channels(p->png, p->info);
  p->header.rowbytes = png_get_rowbytes(p->png, p->info);
  return p;
}

const char* qv_png_error(const qv_png* p) { return p->failed ? p->msg : NULL; }

const qv_png_header* qv_png_get_header(const qv_png* p) { return &p->header; }

size_t qv_png_bytes_read(const qv_png* p) { return p->pos; }

int qv_png_read(qv_png* p, uint8_t** rows) {
  if (p->failed) return 1;
  const qv_png_header* h = &p->header;
  p->last_pass = 0;
  p->last_row = h->height - 1;
  if (p->interlaced) {
    /* The last of the seven passes that holds pixels. */
    for (int pass = 6; pass >= 0; --pass) {
      if (PNG_PASS_ROWS(h->height, pass) > 0 && PNG_PASS_COLS(h->width, pass) > 0) {
        p->last_pass = pass;
        p->last_row = PNG_ROW_FROM_PASS_ROW(PNG_PASS_ROWS(h->height, pass) - 1, pass);
        break;
      }
    }
  }
  p->rows = rows;
  if (setjmp(png_jmpbuf(p->png))) {
    p->rows = NULL;
    if (!p->complete) return 1;
    const char* e = check_last_chunk(p);
    if (e == NULL) return 0;
    p->failed = 1;
    copy_msg(p->msg, sizeof p->msg, e);
    return 1;
  }
  png_read_image(p->png, rows);
  p->rows = NULL;
  return 0;
}

void qv_png_close(qv_png* p) {
  if (!p) return;
  if (p->png) png_destroy_read_struct(&p->png, p->info ? &p->info : NULL, NULL);
  free(p);
}

/* ---- writing ---- */

typedef struct {
  png_structp png;
  png_infop info;
  uint8_t* data;
  size_t size;
  size_t cap;
  char* msg;
  size_t msg_size;
} qv_png_out;

static void on_write_error(png_structp png, png_const_charp msg) {
  qv_png_out* o = (qv_png_out*)png_get_error_ptr(png);
  copy_msg(o->msg, o->msg_size, msg);
  png_longjmp(png, 1);
}

static void on_write(png_structp png, png_bytep in, png_size_t n) {
  qv_png_out* o = (qv_png_out*)png_get_io_ptr(png);
  if (n > o->cap - o->size) {
    size_t cap = o->cap ? o->cap : 4096;
    while (cap - o->size < n) {
      if (cap > SIZE_MAX / 2) png_error(png, "encoded PNG too large");
      cap *= 2;
    }
    uint8_t* grown = (uint8_t*)realloc(o->data, cap);
    if (!grown) png_error(png, "out of memory");
    o->data = grown;
    o->cap = cap;
  }
  memcpy(o->data + o->size, in, n);
  o->size += n;
}

static void on_flush(png_structp png) { (void)png; }

int qv_png_encode(uint32_t width, uint32_t height, int channels, const uint8_t* pixels, size_t stride,
                  uint8_t** out, size_t* out_size, char* msg, size_t msg_size) {
  static const int kColorTypes[4] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
  *out = NULL;
  *out_size = 0;
  if (msg_size > 0) msg[0] = '\0';
  if (channels < 1 || channels > 4) {
    copy_msg(msg, msg_size, "channel count outside 1 to 4");
    return 1;
  }
  /* Everything a longjmp must find intact lives behind this pointer, set
   * before setjmp and never changed after it; volatile, so that no register
   * copy of it can be what the longjmp finds. */
  qv_png_out* volatile o = (qv_png_out*)calloc(1, sizeof *o);
  if (!o) {
    copy_msg(msg, msg_size, "out of memory");
    return 1;
  }
  o->msg = msg;
  o->msg_size = msg_size;
  o->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, o, on_write_error, on_warning);
  if (o->png) o->info = png_create_info_struct(o->png);
  if (!o->png || !o->info) {
    if (o->png) png_destroy_write_struct(&o->png, NULL);
    free(o);
    copy_msg(msg, msg_size, "cannot create the libpng write structure");
    return 1;
  }
  if (setjmp(png_jmpbuf(o->png))) {
    png_destroy_write_struct(&o->png, &o->info);
    free(o->data);
    free(o);
    return 1;
  }
  png_set_write_fn(o->png, o, on_write, on_flush);
  png_set_IHDR(o->png, o->info, width, height, 8, kColorTypes[channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  /* Spelled out, so that equal pixels give equal bytes: one filter for every
   * row instead of libpng's per-row heuristic, and a fixed level and strategy.
   * Nothing but IHDR, IDAT and IEND is written. */
  png_set_compression_level(o->png, 6);
  png_set_compression_strategy(o->png, Z_FILTERED);
  png_set_filter(o->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_write_info(o->png, o->info);
  for (uint32_t r = 0; r < height; ++r) png_write_row(o->png, (png_const_bytep)(pixels + (size_t)r * stride));
  png_write_end(o->png, NULL);
  png_destroy_write_struct(&o->png, &o->info);
  *out = o->data;
  *out_size = o->size;
  free(o);
  return 0;
}
