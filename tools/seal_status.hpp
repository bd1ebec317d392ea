// pkg-seal's exit statuses, as pkg-seal(1) lists them.
#pragma once

constexpr int status_done = 0;
constexpr int status_failed = 1; // nothing changed; --verify, --open: a file would fail
constexpr int status_usage = 2;
constexpr int status_looks_sealed = 3;
