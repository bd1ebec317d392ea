// The walk with its per-file step open to the tests.
#pragma once

// Walks dir as decrypt_tree does and calls visit for every accepted file.
int walk_tree(const char *dir, int (*visit)(const char *path));
