// Position tables of the package key and IV, generated from the key file at
// build time. Each call writes a fresh working copy into the caller's table.
#pragma once

void load_key_positions(unsigned char table[16][64]);
void load_iv_positions(unsigned char table[16][32]);
