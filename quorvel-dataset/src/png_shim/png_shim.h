/* A C shim over libpng's full reading and writing API. libpng reports errors
 * by longjmp; every setjmp lives in a C function of this file, so no jump ever
 * crosses a C++ frame. When reading, the caller allocates the output buffer
 * between the two calls, after it has checked the size that the header
 * promises. */
#ifndef QUORVEL_DATASET_PNG_SHIM_H
#define QUORVEL_DATASET_PNG_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_png qv_png;

typedef struct {
  uint32_t width;
  uint32_t height;
  int color_type; /* libpng's decoded colour type after the expand transform */
  int bit_depth;  /* decoded bits per sample */
  int channels;   /* decoded samples per pixel */
  size_t rowbytes;
  int source_color_type; /* the colour type and depth the file stores */
  int source_bit_depth;
  int source_channels; /* samples per stored pixel (a palette index is one) */
} qv_png_header;

/* Reads the header of the `size` bytes at `data` (which must outlive the
 * handle) and sets up the expand transform. Returns NULL when no handle could
 * be made at all; otherwise check qv_png_error(). */
qv_png* qv_png_open(const uint8_t* data, size_t size, size_t chunk_malloc_max);
/* NULL when the last step succeeded, else libpng's message. */
const char* qv_png_error(const qv_png* p);
const qv_png_header* qv_png_get_header(const qv_png* p);
/* Decodes every row into `rows` (height pointers, each to rowbytes bytes)
 * and stops there: compressed data after the image's last row is not
 * inflated, though the chunk holding that row's data is read to its end and
 * its CRC checked. Returns 0 on success, else nonzero with the message in
 * qv_png_error(). */
int qv_png_read(qv_png* p, uint8_t** rows);
/* How many bytes of the data libpng has read so far (it reads compressed
 * image data ahead in pieces of at most 8 KiB). */
size_t qv_png_bytes_read(const qv_png* p);
void qv_png_close(qv_png* p);

/* Encodes `height` rows of `width` pixels of `channels` (1 to 4) interleaved
 * 8-bit samples, rows `stride` bytes apart, as a non-interlaced 8-bit PNG of
 * grey, grey with alpha, RGB or RGBA. The settings are fixed (zlib level 6,
 * the Paeth filter on every row, no ancillary chunk), so equal pixels give
 * equal bytes. Returns 0 and a malloc'd buffer in *out (release it with
 * free) with its length in *out_size, or nonzero with a message in msg. */
int qv_png_encode(uint32_t width, uint32_t height, int channels, const uint8_t* pixels, size_t stride,
                  uint8_t** out, size_t* out_size, char* msg, size_t msg_size);

#ifdef __cplusplus
}
#endif

#endif
