#pragma once
// Byte and text helpers for parsers of outside input (URLs, HTTP heads): bounded URL
// decoding, byte search, the one-at-a-time hash and a separate-and-advance tokenizer.
// Pure functions without I/O; safe from any thread.

#include <cstddef>
#include <cstdint>

// Value of one hexadecimal digit (either case), or -1 for any other character.
int tee_hex_value(char c);
// Writes `n` bytes as 2n upper-case hexadecimal digits and a terminating zero.
void tee_hex_encode(const uint8_t* bytes, size_t n, char* out);
// Reads 2n hexadecimal digits (either case) into `n` bytes; -1, `out` untouched, when one
// of them is no digit. The caller makes sure 2n characters are there.
int tee_hex_decode(const char* text, size_t n, uint8_t* out);

// Decodes "%XX" (two hexadecimal digits) into that byte and '+' into a space; anything
// else, a lone '%' included, is copied. Writes at most out_size - 1 bytes and a
// terminating zero. Returns the decoded length, or -1 without input, output or room (the
// output is then an empty text when there is room for it).
int tee_url_decode(const char* in, char* out, size_t out_size);
// As tee_url_decode, but "%XX" is copied as the two digits without the '%'.
int tee_url_decode_keep_escapes(const char* in, char* out, size_t out_size);

// First occurrence of needle in haystack; none when absent or when needle is empty.
const void* tee_find_bytes(const void* haystack, size_t haystack_len, const void* needle, size_t needle_len);

// Bob Jenkins' one-at-a-time hash.
uint32_t tee_one_at_a_time_hash(const void* data, size_t len);

// Returns the text at *cursor up to the first character from separators, which is
// overwritten with a zero; *cursor moves past it (to none at the end of the text). None
// when *cursor is none.
char* tee_next_token(char** cursor, const char* separators);

int tee_strncasecmp(const char* a, const char* b, size_t n);
// Decimal text to a 64-bit value (leading blanks and a sign allowed); 0 when there is none.
int64_t tee_atoi64(const char* text);
