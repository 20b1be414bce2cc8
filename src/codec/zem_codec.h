/*
 * The ZEM brick codec: parses a brick container held in memory and decodes one brick
 * to 32-bit floats.
 *
 * Plain functions over plain records. Every allocation goes through the allocator pair
 * of a zem_context (or of the object that begins with the same allocator header). A
 * function that fails returns the failure result stated on its declaration and, where it
 * has a context, first records one fixed message in the context's ring (see
 * zem_next_errmsg). Images travel with their length; nothing reads past it.
 *
 * Thread safety: no function keeps state of its own between calls, apart from what is
 * set once per process (the decode kernels, libdeflate's allocator pair, which serves the
 * calling thread's gzlib) and the table of running gunzip children of the legacy path,
 * all guarded inside. A zem_context, gzlib or zem_wavelet, and the
 * zeminfo and buffers made from it, belong to one thread at a time: use one context per
 * thread (its message ring is the context's own). Different objects may be used from
 * any number of threads at once.
 */
#ifndef ZEM_CODEC_H
#define ZEM_CODEC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZEM_API __attribute__((visibility("default")))
#else
#define ZEM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Allocator pair: size in bytes (unsigned 32-bit); null when the request fails. */
typedef void *(*zem_alloc_fn)(void *user_data, uint32_t size);
typedef void (*zem_free_fn)(void *user_data, void *block);

#define ZEM_NERRBUF 8
#define ZEM_ERRLEN 256
#define ZEM_MAX_BANDS 40
#define ZEM_MAX_OUTLIERS 255
#define ZEM_PATHLEN 1024

/* Container layout: the 8-byte head of a multi-brick container ("zem", the version
 * letter, the negated brick count), the 34-byte brick record, and the 38-byte head of
 * every brick region (magic, version letter and the brick's record), after which the
 * brick's payload begins. */
#define ZEM_CONTAINER_HEAD 8
#define ZEM_RECORD_BYTES 34
#define ZEM_REGION_HEAD 38

/* Result codes: one per fixed message of the codec, its text from zem_result_text. A
 * failure records its message in the context's ring and its code beside it (errcode);
 * zem_last_result gives the code of the most recent one. */
typedef enum zem_result {
    ZEM_OK = 0,                    /* "" : no failure */
    ZEM_BAD_MAGIC = 1,             /* "bad magic number": wrong magic, or version above 'C' */
    ZEM_IMAGE_TOO_SHORT = 2,       /* "image too short": the image ends inside the records */
    ZEM_BAD_BRICK_COUNT = 3,       /* "bad brick count": the count's tables overflow 32 bits */
    ZEM_BAD_BRICK_SIZE = 4,        /* "bad brick size": a region offset overflows 32 bits */
    ZEM_OUT_OF_MEMORY = 5,         /* "out of memory" */
    ZEM_HEADER_REFUSED = 6,        /* "*** zem2bof: bad magic number": after one of 1 to 5 */
    ZEM_BRICK_OUT_OF_RANGE = 7,    /* "*** zem2bof: zemi out of range" */
    ZEM_REGION_PAST_END = 8,       /* "*** zem2bof: brick runs past the end of the image" */
    ZEM_BRICK_SIZE_REFUSED = 9,    /* "*** zem2bof: bad brick size": a size zero or less */
    ZEM_TOO_MANY_BANDS = 10,       /* "*** zem2bof: too many bands" */
    ZEM_BRICK_TOO_LARGE = 11,      /* "*** zem2bof: brick too large" */
    ZEM_NEGATIVE_STREAM = 12,      /* "*** zem2bof: negative stream length" */
    ZEM_GZLIB_CREATE_FAILED = 13,  /* "gzlib_create failed" */
    ZEM_GZLIB_INFLATE_FAILED = 14, /* "gzlib_inflate failed" */
    ZEM_GUNZIP_FAILED = 15,        /* "*** zem2bof: gunzip failed" */
    ZEM_SHORT_STREAM = 16,         /* "*** zem2bof: short stream" */
    ZEM_LONG_STREAM = 17,          /* "*** zem2bof: stream holds more samples than the brick" */
    ZEM_CORRUPTED_DATA = 18,       /* "*** zem2bof: corrupted data" */
    ZEM_INFLATE_INIT_FAILED = 19,  /* "inflateInit failed" (a gzlib's own reason) */
    ZEM_INFLATE_FAILED = 20,       /* "inflate failed" (a gzlib's own reason) */
    ZEM_INFLATE_END_FAILED = 21,   /* "inflateEnd failed" (a gzlib's own reason) */
    ZEM_LEVEL_OUT_OF_RANGE = 22,   /* "*** zem2bof: level out of range": a negative level */
    ZEM_NO_COARSER_LEVEL = 23,     /* "*** zem2bof: a brick stored without transform has no
                                      coarser level" */
    ZEM_MORE_IMAGE_NEEDED = 24,    /* "*** zem2bof: more of the image is needed": the part held
                                      ends before the level's samples (zem2bof_level_held) */
    ZEM_STREAM_CHECK_FAILED = 25,  /* "*** zem2bof: stream fails its check": the whole stream
                                      does not inflate or its check value does not match
                                      (zem_verify_stream) */
    ZEM_RESULT_COUNT = 26,         /* number of codes above */
    /* A message written by a caller after zem_next_errmsg: the codec knows no code. */
    ZEM_CALLER_MESSAGE = -1
} zem_result;

/* The fixed text of a result code ("" for ZEM_OK, "message of the caller" for
 * ZEM_CALLER_MESSAGE, "unknown result code" for any other value). Never null. */
ZEM_API const char *zem_result_text(int code);

/* Codec context. The first three fields form the allocator header shared by gzlib and
 * zem_wavelet. */
typedef struct zem_context {
    zem_alloc_fn alloc_fn;
    zem_free_fn free_fn;
    void *user_data;
    int32_t nerrors;                      /* messages recorded since creation */
    char *errmsg;                         /* most recent message: one of errbuf */
    char errbuf[ZEM_NERRBUF][ZEM_ERRLEN]; /* the message ring */
    int32_t errcode[ZEM_NERRBUF];         /* the zem_result of each message in errbuf */
} zem_context;

/* A parsed container header: numzem bricks, one entry per brick in each array. */
typedef struct zeminfo {
    int32_t version; /* the version letter's code, sign-extended (67 for 'C') */
    int32_t numzem;
    int32_t *size;   /* bytes of the brick's region */
    int32_t *offset; /* start of the brick's region in the image */
    int32_t *notran; /* 1: stored without wavelet transform */
    int32_t *ti, *bi, *vi;
    int32_t *xs, *ys, *zs;
    int32_t *x0, *y0, *z0;
    float *v0, *v1; /* value range */
} zeminfo;

/* Inflate object for version-C streams. */
typedef struct gzlib {
    zem_alloc_fn alloc_fn;
    zem_free_fn free_fn;
    void *user_data;
    int32_t nerrors;
    char errmsg[ZEM_ERRLEN]; /* message of the most recent failure */
    int32_t errcode;         /* its zem_result; ZEM_OK before any failure */
} gzlib;

/* Inverse wavelet transform object for one brick size. */
typedef struct zem_wavelet {
    zem_alloc_fn alloc_fn;
    zem_free_fn free_fn;
    void *user_data;
    int32_t nx, ny, nz;
    float *work;   /* nx*ny*nz floats */
    float *zeros;  /* nx + 40 floats, all 0 */
    float *row_lo; /* nx floats */
    float *row_hi; /* nx floats */
} zem_wavelet;

/* ---- Context and file helpers ---------------------------------------------------- */

/* A new context allocated through alloc_fn. If either callback is null both default
 * ones are used. Returns null when the allocation fails. */
ZEM_API zem_context *zem_create_context(zem_alloc_fn alloc_fn, zem_free_fn free_fn,
                                        void *user_data);
/* Releases the context itself (nothing it handed out). Accepts null. */
ZEM_API void zem_destroy_context(zem_context *ctx);
/* Points errmsg at ring buffer nerrors mod 8 (its code set to ZEM_CALLER_MESSAGE until
 * the codec records its own), increments nerrors, returns ctx. Cannot fail. */
ZEM_API zem_context *zem_next_errmsg(zem_context *ctx);
/* The code of the most recent message of ctx (the one errmsg points at); ZEM_OK when none
 * was recorded. The k-th most recent (k from 1 to 8) is errcode[(nerrors - k) mod 8]. */
ZEM_API zem_result zem_last_result(const zem_context *ctx);
/* Plain heap allocation; null on failure. */
ZEM_API void *zem_default_alloc(void *user_data, uint32_t size);
/* Plain heap release; does nothing for null. */
ZEM_API void zem_default_free(void *user_data, void *block);

/* The whole file at path in a buffer from ctx's allocator, its byte count in *length
 * when length is not null. Null (nothing recorded) when the file cannot be opened or
 * read whole, is empty, or the allocation fails. */
ZEM_API void *zem_read_file(zem_context *ctx, const char *path, size_t *length);
/* Writes length bytes to path (created 0644 or truncated). 0 on success, -1 on
 * failure. */
ZEM_API int zem_write_file(const char *path, size_t length, const void *data);
/* 1 when path names an existing directory, 0 otherwise. */
ZEM_API int zem_is_directory(const char *path);
/* Writes the scratch directory into buffer (ZEM_PATHLEN characters): $ZEM_TMPDIR when
 * set (also when empty), else "/var/tmp" when it is a directory, else ".". Returns 0, or
 * -1 (buffer set to "") when $ZEM_TMPDIR does not fit. */
ZEM_API int zem_tmpdir(char *buffer);

/* ---- Container header ------------------------------------------------------------ */

/* Parses the container header of the image of length bytes. Null with a message when
 * the magic or version is wrong ("bad magic number"), the image is shorter than its
 * header and records, a count or size is out of range, or memory runs out ("out of
 * memory"); nothing is left allocated then. Release the result with zem_freezeminfo. */
ZEM_API zeminfo *zem_getzeminfo(zem_context *ctx, const void *image, size_t length);
/* Releases a zeminfo from zem_getzeminfo through the same context. Accepts null. */
ZEM_API void zem_freezeminfo(zem_context *ctx, zeminfo *info);

/* ---- Payload inflation ----------------------------------------------------------- */

/* A new inflate object; null when the allocation fails. Null callbacks: the defaults. */
ZEM_API gzlib *gzlib_create(zem_alloc_fn alloc_fn, zem_free_fn free_fn, void *user_data);
/* Releases the object. Accepts null. */
ZEM_API void gzlib_destroy(gzlib *gz);
/* Inflates one zlib stream of in_length bytes into *out (allocated with *out_size bytes
 * when *out is null). 0 on success with *out_size the bytes produced; -1 on failure with
 * the reason in gz->errmsg and the output buffer released (also the caller's). */
ZEM_API int gzlib_inflate(gzlib *gz, const void *in, uint32_t in_length, void **out,
                          uint32_t *out_size);
/* zlib's allocation pair over a gzlib's callbacks (opaque is the gzlib). */
ZEM_API void *gzlib_zalloc(void *opaque, unsigned items, unsigned size);
ZEM_API void gzlib_zfree(void *opaque, void *address);
/* The 2*xs*ys*zs bytes of brick i's 16-bit samples (little-endian) from its compressed
 * stream, in a buffer from ctx's allocator. Null with a message ("gzlib_create failed",
 * "gzlib_inflate failed", "*** zem2bof: gunzip failed", or a shorter-output message)
 * when decompression fails or yields fewer bytes; no scratch file is left behind. */
ZEM_API int16_t *zem_inflate_brick(zem_context *ctx, const zeminfo *info, int i, const void *stream,
                                   size_t length);

/* ---- Inverse wavelet transform --------------------------------------------------- */

/* Fills sizes (at least ZEM_MAX_BANDS entries) with the band table of a brick and sets
 * *count. Returns 0, or -1 (sizes untouched, *count 0) when the sizes are not positive
 * or the brick needs more than ZEM_MAX_BANDS bands. */
ZEM_API int zem_level_sizes(int xs, int ys, int zs, int *sizes, int *count);
/* A transform object for nx*ny*nz samples; null when any allocation fails (nothing is
 * left allocated). Null callbacks: the defaults. */
ZEM_API zem_wavelet *zem_wavelet_create(int nx, int ny, int nz, zem_alloc_fn alloc_fn,
                                        zem_free_fn free_fn, void *user_data);
/* Rebuilds the nx*ny*nz samples of data in place from their coefficients. */
ZEM_API void zem_wavelet_inverse(zem_wavelet *w, float *data);
/* Releases the object and its buffers. Accepts null. */
ZEM_API void zem_wavelet_free(zem_wavelet *w);
/* The steps of the inverse on the compact box (X, Y, Z) at the front of data. */
ZEM_API void zem_unlift_levels(zem_wavelet *w, float *data, int X, int Y, int Z);
ZEM_API void zem_unlift_x(zem_wavelet *w, float *data, int X, int Y, int Z);
ZEM_API void zem_unlift_y(zem_wavelet *w, float *data, int X, int Y, int Z);
ZEM_API void zem_unlift_z(zem_wavelet *w, float *data, int X, int Y, int Z);

/* ---- Brick decode ---------------------------------------------------------------- */

/* Decodes brick i of the container image of length bytes into xs*ys*zs floats (x
 * fastest) from ctx's allocator; the caller releases them with ctx->free_fn. Null with a
 * message in ctx when the container or brick is refused or corrupt or memory runs out;
 * nothing is left allocated then. */
ZEM_API float *zem2bof(zem_context *ctx, const void *image, size_t length, int i);
/* ---- Levels of detail ------------------------------------------------------------- */

/* Level k of a brick is the approximation box after k levels of its decomposition: each
 * size above 1 halved, rounded up, once per level, so (ceil(xs/2^k), ceil(ys/2^k),
 * ceil(zs/2^k)); level 0 is the brick itself, and from zem_level_count on the box is
 * 1x1x1. Its coefficients are the first X*Y*Z of the brick's stream. */

/* The number of levels below the brick: the first k whose box is 1x1x1 (0 for a 1x1x1
 * brick); -1 when a size is not positive. */
ZEM_API int zem_level_count(int xs, int ys, int zs);
/* The box of level k in *X, *Y, *Z. 0, or -1 (nothing set) when a size is not positive or
 * the level is negative. */
ZEM_API int zem_level_box(int xs, int ys, int zs, int level, int *X, int *Y, int *Z);
/* Decodes level k of brick i of the container image of length bytes into X*Y*Z floats
 * (the box of zem_level_box, x fastest) from ctx's allocator: the values the full inverse
 * transform holds for that box before it applies the finer levels, mapped onto the value
 * range as zem2bof maps the samples. Only the first X*Y*Z samples are inflated (with zlib
 * for k >= 1; the legacy path takes the first bytes of gunzip's output), dequantised with
 * the first bands' scales and the outliers that fall among them, and only the coarse levels
 * are undone. Level 0 is zem2bof. The same checks as zem2bof on the container and the brick
 * and the same allocation order (with the level's sizes) and messages, plus
 * "*** zem2bof: level out of range" for a negative level and "*** zem2bof: a brick stored
 * without transform has no coarser level" for level k >= 1 of a notran brick; the stream
 * is checked only as far as it is inflated. Null with a message in ctx on failure;
 * nothing is left allocated then. */
ZEM_API float *zem2bof_level(zem_context *ctx, const void *image, size_t length, int i, int level);
/* The window through which zem_verify_stream passes the samples it inflates. */
#define ZEM_VERIFY_WINDOW 65536

/* Checks the whole compressed stream of brick i of the container image of length bytes,
 * keeping nothing of it: the stream must inflate to exactly the brick's 2*xs*ys*zs bytes
 * of samples and its check value must hold (zlib's Adler-32 for a version above 'B',
 * gzip's CRC-32 and length for 'B' and below, inflated here without gunzip). The output
 * passes through a window of ZEM_VERIFY_WINDOW bytes from ctx's allocator (zlib's memory
 * comes from it too) and is discarded: no dequantisation, no transform. This is what a
 * read of a level of detail, which inflates only the head of the stream, does to serve
 * only values the stream vouches for. Returns 0 when the stream holds; -1 with a message
 * in ctx otherwise: the container and brick refusals of zem2bof,
 * "*** zem2bof: stream fails its check" (a bad or cut stream, or a check value that does
 * not match), "*** zem2bof: short stream", "*** zem2bof: stream holds more samples than
 * the brick" or "out of memory". Nothing is left allocated. */
ZEM_API int zem_verify_stream(zem_context *ctx, const void *image, size_t length, int i);
/* zem2bof_level for a caller that holds only the first `held` bytes of an image of
 * `length` bytes (held <= length; a file read up to what a level needs): the container,
 * the brick's region and its tables are checked against `length` exactly as
 * zem2bof_level checks them, and nothing past `held` is read. Null with
 * "*** zem2bof: more of the image is needed" when the bytes held end before the level's
 * samples are out (or before the records or tables, or inside a legacy stream, which
 * gunzip needs whole): the caller reads more and calls again. Any other result is the
 * one zem2bof_level gives for the whole image. */
ZEM_API float *zem2bof_level_held(zem_context *ctx, const void *image, size_t held, size_t length,
                                  int i, int level);

/* The box of level k (zem_level_box) of xs*ys*zs samples (x fastest), computed from them
 * by the decomposition's forward low-pass: per level x, then y, then z on the low box (axes
 * longer than 1), the lifting steps the encoder's forward transform takes, in double
 * precision and rounded to float once. For a brick stored without transform, whose stream
 * holds no coarser level (zem2bof_level refuses it), it gives from zem2bof's samples the
 * level's values in the same sense as a transformed brick's: the approximation after k
 * levels. X*Y*Z floats from ctx's allocator (the output allocated first, then the work:
 * about as many bytes as the samples'); level 0 copies the samples. Null with
 * "*** zem2bof: bad brick size" (a size not positive, or null samples),
 * "*** zem2bof: level out of range" (a negative level), "*** zem2bof: brick too large" or
 * "out of memory"; nothing is left allocated then. */
ZEM_API float *zem_coarsen(zem_context *ctx, const float *values, int xs, int ys, int zs,
                           int level);

/* Messages of a failed zem2bof: the last one recorded is the decoder's summary, the one
 * before it (for a refused header) says why. Every fixed text of the codec has its code
 * in enum zem_result above; these are the texts, in the codes' order:
 *   "bad magic number", "image too short", "bad brick count", "bad brick size",
 *   "out of memory", "*** zem2bof: bad magic number", "*** zem2bof: zemi out of range",
 *   "*** zem2bof: brick runs past the end of the image", "*** zem2bof: bad brick size",
 *   "*** zem2bof: too many bands", "*** zem2bof: brick too large",
 *   "*** zem2bof: negative stream length", "gzlib_create failed",
 *   "gzlib_inflate failed", "*** zem2bof: gunzip failed", "*** zem2bof: short stream",
 *   "*** zem2bof: stream holds more samples than the brick",
 *   "*** zem2bof: corrupted data", and for zem2bof_level "*** zem2bof: level out of range",
 *   "*** zem2bof: a brick stored without transform has no coarser level", and for
 *   zem2bof_level_held "*** zem2bof: more of the image is needed", and for
 *   zem_verify_stream "*** zem2bof: stream fails its check"; a gzlib keeps
 *   its own reason ("inflateInit failed",
 *   "inflate failed", "inflateEnd failed", "out of memory"). */

/* ---- Legacy path and signals ----------------------------------------------------- */

/* For a signal handler of a program that decodes legacy bricks: ends (SIGKILL) every
 * gunzip child the legacy path is running at this moment, in any thread, and removes
 * the scratch files and private scratch directories of those decodes. Async-signal-safe
 * (only kill, unlink and rmdir on names recorded before the child was started); the
 * interrupted decodes are not resumed, so call it only on the way out of the process.
 * Returns the number of decodes it found running. */
ZEM_API int zem_legacy_interrupt(void);

#ifdef __cplusplus
} /* extern "C" */

#include <ostream>
/* Writes the text dump of a zeminfo ("zeminfo = {" ... "}"). Not exported. */
std::ostream &operator<<(std::ostream &os, const zeminfo &info);
#endif

#endif /* ZEM_CODEC_H */
