/* Build tool: writes the two compressed forms of one page file that browsers take: gzip at
 * zlib's highest level, with no name and no time in its header, and Brotli at its highest
 * quality. The same input always gives the same bytes.
 * Usage: packfile IN OUT.gz OUT.br */
#include <brotli/encode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

static int writeFile(const char* path, const unsigned char* data, size_t len) {
  FILE* o = fopen(path, "wb");
  if (!o || fwrite(data, 1, len, o) != len || fclose(o) != 0) {
    perror(path);
    return 1;
  }
  return 0;
}

static int writeGzip(const char* path, unsigned char* data, size_t len) {
  z_stream z;
  memset(&z, 0, sizeof z);
  /* 15 + 16: a gzip header and trailer around the deflate stream. */
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  uLong bound = deflateBound(&z, len);
  unsigned char* out = malloc(bound);
  z.next_in = data;
  z.avail_in = len;
  z.next_out = out;
  z.avail_out = bound;
  if (!out || deflate(&z, Z_FINISH) != Z_STREAM_END) return 1;
  deflateEnd(&z);
  return writeFile(path, out, bound - z.avail_out);
}

static int writeBrotli(const char* path, const unsigned char* data, size_t len) {
  size_t outLen = BrotliEncoderMaxCompressedSize(len);
  if (outLen == 0) outLen = len + 1024; /* 0: too large to bound, never for a page file */
  unsigned char* out = malloc(outLen);
  if (!out || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, len,
                                     data, &outLen, out))
    return 1;
  return writeFile(path, out, outLen);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: packfile IN OUT.gz OUT.br\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  size_t cap = 1 << 16, len = 0;
  unsigned char* data = malloc(cap);
  for (size_t n; data && (n = fread(data + len, 1, cap - len, in)) > 0;) {
    len += n;
    if (len == cap) data = realloc(data, cap *= 2);
  }
  fclose(in);
  if (!data) return 1;
  return writeGzip(argv[2], data, len) || writeBrotli(argv[3], data, len);
}
