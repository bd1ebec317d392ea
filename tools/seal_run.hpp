// A run of pkg-seal, as main runs it.
#pragma once

// The whole program: returns its exit status, or dies by the signal that
// stopped it.
[[nodiscard]] int pkg_seal_main(int argc, char *argv[]);
