/* The plcrtu host library's C interface: a line to one or more controller
 * stations opened from one string, the reads and writes the plcrtu tool
 * makes, typed values, tag lists, timeouts, retries and the trace. It runs
 * the driver's frame plans with the host's checks (station, function code,
 * exception replies, stale and late input, byte counts, write echoes) and
 * refuses, before anything is sent, a call the controllers cannot serve as
 * asked.
 *
 * The library is libplcrtu_host.so (plcrtu_host.dll on Windows, x86 and
 * x64, beside plcrtu.dll). It loads the driver library at run time, as any
 * host does.
 *
 * Every call that can fail returns one value of plcrtu_host_kind and, when
 * err is not NULL, fills *err with the kind, the station, the exception
 * code and a text that names the input or the station: one error value, no
 * side channel. PLCRTU_HOST_OK (0) is success; *err then holds kind 0 and
 * an empty text.
 *
 * Threads: a line belongs to one thread at a time. Calls on one line must
 * not overlap (the caller serialises them, as with a FILE*; the library
 * holds a lock of the line around each call all the same); different lines
 * may be used from different threads at once, and their exchanges run side
 * by side: a line waiting for a silent station holds up no other line. The
 * driver keeps its cells process-wide, and the library serialises the
 * driver's calls themselves (a build, a check: microseconds), not the
 * exchanges on the wire. plcrtu_host_stop may be called from any thread. A
 * tag list is read-only once loaded and may be shared by threads. The trace
 * callback runs on the thread that made the call, while the line's lock is
 * held: it must not call into the library for the same line.
 *
 * A C host needs no signal set up for the library: its sockets never raise
 * SIGPIPE, and a name is looked up within the connect limit.
 *
 * Sizes are explicit: every buffer comes with its count, counts are
 * size_t, and all structs have fixed-size members only.
 */
#ifndef PLCRTU_PLCRTU_HOST_H
#define PLCRTU_PLCRTU_HOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(PLCRTU_HOST_BUILDING)
#define PLCRTU_HOST_API __declspec(dllexport)
#else
#define PLCRTU_HOST_API __declspec(dllimport)
#endif
/* cdecl on both Windows widths, as the driver's own export. */
#define PLCRTU_HOST_CALL __cdecl
#else
#define PLCRTU_HOST_API __attribute__((visibility("default")))
#define PLCRTU_HOST_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's own version: grows when a call or a struct is added;
 * a change that breaks a caller gets a new major version of the library. */
#define PLCRTU_HOST_ABI_VERSION 2

/* What happened. */
typedef enum plcrtu_host_kind {
    PLCRTU_HOST_OK = 0,
    PLCRTU_HOST_REFUSED = 1,   /* refused input: nothing was sent (bad element, count, value, line text) */
    PLCRTU_HOST_TIMEOUT = 2,   /* no complete answer on any try (other stations may have talked) */
    PLCRTU_HOST_CRC = 3,       /* every try got an answer with a bad CRC */
    PLCRTU_HOST_EXCEPTION = 4, /* the controller answered with a Modbus exception: code holds it */
    PLCRTU_HOST_IO = 5,        /* the line failed: closed, unplugged, refused, cannot be opened */
    PLCRTU_HOST_BADREPLY = 6,  /* every try got an answer that was not the answer to the request */
    PLCRTU_HOST_STOPPED = 7    /* plcrtu_host_stop ended the call (or came before it) */
} plcrtu_host_kind;

#define PLCRTU_HOST_TEXT_MAX 512

typedef struct plcrtu_host_error {
    int32_t kind;     /* a plcrtu_host_kind */
    int32_t station;  /* the station the call was for; 0 where none (opening a line, loading tags) */
    int32_t code;     /* the exception code for PLCRTU_HOST_EXCEPTION, else 0 */
    int32_t reserved;
    char text[PLCRTU_HOST_TEXT_MAX]; /* NUL-terminated, cut short to fit */
} plcrtu_host_error;

/* "1.0.0", the library's version; and PLCRTU_HOST_ABI_VERSION as built. */
PLCRTU_HOST_API const char* PLCRTU_HOST_CALL plcrtu_host_version(void);
PLCRTU_HOST_API uint32_t PLCRTU_HOST_CALL plcrtu_host_abi_version(void);
/* "timeout", "crc", ...: the kind's name, for messages and bindings. */
PLCRTU_HOST_API const char* PLCRTU_HOST_CALL plcrtu_host_kind_name(int32_t kind);

/* Whether an element ("N100", "Y5") lies in a word area or a bit area, or
 * names none (a bad letter, a number that is not 0 to 65535). Where the
 * area ends is the calls' business. Nothing is opened or sent. */
#define PLCRTU_HOST_ELEMENT_NONE 0
#define PLCRTU_HOST_ELEMENT_WORD 1
#define PLCRTU_HOST_ELEMENT_BIT 2
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_element_kind(const char* element);

typedef struct plcrtu_host_line plcrtu_host_line;

/* Opens a line from one string (NULL or "" is refused: there is no default
 * line, and the simulator is opened only as "sim"):
 *   serial:DEVICE[?baud=N&parity=N|E|O&stop=1|2&rs485&rts-before=US&rts-after=US&rts-toggle&echo]
 *   rtu-tcp:HOST:PORT           RTU frames over a TCP stream (a serial device server)
 *   modbus-tcp:HOST:PORT        Modbus TCP (MBAP); the station is the unit id
 *   sim[?stations=1,2&faults=drop=0.1,delayms=200&seed=N&echo]
 *                               the simulated controller, in this process
 * baud, parity and stop apply to sim and rtu-tcp too (for the timeouts);
 * echo: the adapter hears its own transmission and the request is read back
 * first (sim: the simulator echoes too). driver is the path of the driver
 * library, or NULL for the one beside this library (then the system's
 * search). On success *line is the open line; close it with
 * plcrtu_host_close. */
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_open(const char* line, const char* driver,
                                                           plcrtu_host_line** out, plcrtu_host_error* err);
/* Closes the line and frees it; NULL is fine. */
PLCRTU_HOST_API void PLCRTU_HOST_CALL plcrtu_host_close(plcrtu_host_line* line);

/* Stops the line from any thread: a call in progress on it ends its wait at
 * once, and every call after returns PLCRTU_HOST_STOPPED without sending,
 * until plcrtu_host_resume. Other lines go on. NULL is fine. */
PLCRTU_HOST_API void PLCRTU_HOST_CALL plcrtu_host_stop(plcrtu_host_line* line);
PLCRTU_HOST_API void PLCRTU_HOST_CALL plcrtu_host_resume(plcrtu_host_line* line);

/* The time one reply may take, in milliseconds (1 to 600000); 0: the time
 * the frame and its reply take at the baud rate, plus 500 ms. */
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_set_timeout(plcrtu_host_line* line, uint32_t ms,
                                                                  plcrtu_host_error* err);
/* Tries per frame, 1 to 100 (default 3). An exception is never tried again. */
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_set_tries(plcrtu_host_line* line, uint32_t tries,
                                                                plcrtu_host_error* err);

/* One line of the trace: a frame sent ("->") or received ("<-"), or a note
 * (direction ""): the bytes (NULL, 0 for a note), what the frame turned out
 * to be ("sent", "good", "bad CRC", "exception", "other station", "junk",
 * "late", "collision" or ""), the note or the note's text, and the seconds
 * since the line was opened. The pointers are valid during the call only. */
typedef struct plcrtu_host_trace_event {
    const char* direction;
    const uint8_t* bytes;
    size_t length;
    const char* verdict;
    const char* note;
    double seconds;
} plcrtu_host_trace_event;
typedef void(PLCRTU_HOST_CALL* plcrtu_host_trace_fn)(void* user, const plcrtu_host_trace_event* event);
/* Sets the trace callback (NULL: no trace). user is handed back as is. What
 * a serial port refused at open and the line goes on without (its RS-485
 * mode, RTS control) comes to the first callback set, as notes. */
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_set_trace(plcrtu_host_line* line, plcrtu_host_trace_fn fn,
                                                                void* user, plcrtu_host_error* err);

/* The reads and writes. station is 1 to 247 (broadcasts, which nobody
 * answers, are not sent from here); element is an area letter and a number,
 * "N100", "Y5". Each call does all that was asked or nothing: a refused
 * call sends nothing and writes nothing to the caller's buffer (every
 * count is checked before the buffer is touched); a failed one returns no
 * data (the buffers are zeroed).
 *
 * read_words: count 1 to 125 words of a word area.
 * read_bits:  count 1 to 2000 bits of a bit area, one 0/1 byte each (the
 *             driver reads whole groups of 16; only the bits asked for come back).
 * write_words: 1 to 640 words to a writable word area (one word: function 06).
 * set_bit:    one bit of a writable bit area on (on != 0) or off.
 * block_read: 1 to 640 words, in frames of 32.
 * block_write: 1 to 3200 words, in frames of 32. */
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_read_words(plcrtu_host_line* line, uint32_t station,
                                                                 const char* element, uint16_t* words, size_t count,
                                                                 plcrtu_host_error* err);
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_read_bits(plcrtu_host_line* line, uint32_t station,
                                                                const char* element, uint8_t* bits, size_t count,
                                                                plcrtu_host_error* err);
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_write_words(plcrtu_host_line* line, uint32_t station,
                                                                  const char* element, const uint16_t* words,
                                                                  size_t count, plcrtu_host_error* err);
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_set_bit(plcrtu_host_line* line, uint32_t station,
                                                              const char* element, int32_t on, plcrtu_host_error* err);
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_block_read(plcrtu_host_line* line, uint32_t station,
                                                                 const char* element, uint16_t* words, size_t count,
                                                                 plcrtu_host_error* err);
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_block_write(plcrtu_host_line* line, uint32_t station,
                                                                  const char* element, const uint16_t* words,
                                                                  size_t count, plcrtu_host_error* err);

/* Typed values in holding registers. type is u16 s16 hex u32 s32 f32 f64,
 * or str:N for a string of N characters (1 to 250); order is ABCD, CDAB,
 * BADC or DCBA (NULL: ABCD; a string takes ABCD or BADC). A value is
 * written from its text ("21.5", "-3", "0x1F", the characters of a string):
 * integers must be whole and in range, floats finite and in range, a string
 * must fit. A value read comes back as a number (0 for a string) and as its
 * text: integers in full, floats in the fewest digits that read back the
 * same, a string as it is (up to its first NUL). text may be NULL (size 0). */
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_read_value(plcrtu_host_line* line, uint32_t station,
                                                                 const char* element, const char* type,
                                                                 const char* order, double* number, char* text,
                                                                 size_t textsize, plcrtu_host_error* err);
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_write_value(plcrtu_host_line* line, uint32_t station,
                                                                  const char* element, const char* type,
                                                                  const char* order, const char* value,
                                                                  plcrtu_host_error* err);

/* Tag lists: CSV with a header row (name, station, element, type, order,
 * scale, offset, unit), as the tool's poll reads them, compiled once into
 * the fewest requests. A list holds no line and may be read on any line. */
typedef struct plcrtu_host_tags plcrtu_host_tags;

/* From a file (a regular file of at most a few megabytes) or from text of
 * size bytes. default_station serves rows without a station. */
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_tags_load(const char* path, uint32_t default_station,
                                                                plcrtu_host_tags** out, plcrtu_host_error* err);
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_tags_parse(const char* text, size_t size,
                                                                 uint32_t default_station, plcrtu_host_tags** out,
                                                                 plcrtu_host_error* err);
PLCRTU_HOST_API void PLCRTU_HOST_CALL plcrtu_host_tags_free(plcrtu_host_tags* tags);
PLCRTU_HOST_API size_t PLCRTU_HOST_CALL plcrtu_host_tags_count(const plcrtu_host_tags* tags);
/* The name or the unit of tag i; the bytes the whole text takes, NUL included, are returned, so a caller
 * may ask with size 0 first. 0 for i out of range. */
PLCRTU_HOST_API size_t PLCRTU_HOST_CALL plcrtu_host_tags_name(const plcrtu_host_tags* tags, size_t i, char* buf,
                                                              size_t size);
PLCRTU_HOST_API size_t PLCRTU_HOST_CALL plcrtu_host_tags_unit(const plcrtu_host_tags* tags, size_t i, char* buf,
                                                              size_t size);
/* The compiled plan, as `plcrtu frames --tags` shows it: each request, what
 * it reads and the tags it serves; the same size rule. */
PLCRTU_HOST_API size_t PLCRTU_HOST_CALL plcrtu_host_tags_plan(const plcrtu_host_tags* tags, char* buf, size_t size);
/* The number of requests in the plan. */
PLCRTU_HOST_API size_t PLCRTU_HOST_CALL plcrtu_host_tags_requests(const plcrtu_host_tags* tags);

/* One tag read: kind PLCRTU_HOST_OK with the value (as in read_value; a bit
 * is 0 or 1), or the failure of the request that served the tag, its text
 * in text. */
#define PLCRTU_HOST_VALUE_INTEGER 0 /* u16 s16 hex u32 s32, and bits */
#define PLCRTU_HOST_VALUE_FLOAT 1   /* f32 f64, and any scaled value */
#define PLCRTU_HOST_VALUE_STRING 2
typedef struct plcrtu_host_reading {
    int32_t kind;
    int32_t value_kind; /* a PLCRTU_HOST_VALUE_*: what number and text hold */
    int32_t code;       /* the exception code, for PLCRTU_HOST_EXCEPTION */
    int32_t station;    /* the tag's station */
    double number;      /* 0 for a string */
    char text[PLCRTU_HOST_TEXT_MAX];
} plcrtu_host_reading;

/* Runs every request of the plan once; readings (count must be
 * plcrtu_host_tags_count) gets one reading a tag, in the list's order. The
 * return is PLCRTU_HOST_OK when every tag was read, else the kind of the
 * first failed request (*err says which); the readings of the other tags
 * hold their values either way. */
PLCRTU_HOST_API int32_t PLCRTU_HOST_CALL plcrtu_host_tags_read(plcrtu_host_line* line, const plcrtu_host_tags* tags,
                                                                plcrtu_host_reading* readings, size_t count,
                                                                plcrtu_host_error* err);

#ifdef __cplusplus
}
#endif

#endif
