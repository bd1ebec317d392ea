// Steps of build_package_key, open to the tests.
#pragma once

// Counts one row in place (byte 0 receives the count; 0xff entries become 0)
// and returns the count. entry_bytes is 63 for key rows, 31 for IV rows.
int count_position_row(unsigned char *row, int entry_bytes);

// Packs a hex text of 2*bytes characters in place into bytes bytes and puts
// a zero byte behind them.
void pack_hex_text(unsigned char *buf, int bytes);
