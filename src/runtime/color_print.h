#pragma once
// Coloured console lines of the debug console. Colour 1 bright red, 2 bright green,
// 3 bright yellow, anything else bright black. Colours are ANSI escapes and are sent only
// when standard output is a terminal, so redirected output stays plain text. The lines go
// through the engine's console (runtime/console_sink.h): nothing is printed while it is
// closed. Safe from any thread.

constexpr int TEE_COLOR_RED = 1;
constexpr int TEE_COLOR_GREEN = 2;
constexpr int TEE_COLOR_YELLOW = 3;

// Returns the number of characters of text printed (escapes not counted), 0 while the
// console is closed, -1 without a format.
int ColorPrint(int color, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
