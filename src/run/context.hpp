// What one run holds, made in main and handed down in pieces: each step
// takes only what it uses.
#pragma once

#include <optional>

#include "decrypt/package.hpp"
#include "decrypt/tallies.hpp"
#include "decrypt/verification.hpp"
#include "decrypt/walk.hpp"
#include "run/guard.hpp"
#include "state/records.hpp"
#include "state/state_dir.hpp"

struct run_context {
    state_dir state;                       // the state directory on the RAM disk
    std::optional<run_lock> lock;          // taken in it first
    std::optional<handoff_record> handoff; // then the last hand-off's record
    accepted_ptr accepted;                 // what the verification accepted, if any
    records recs;                          // the records and marks
    walked_inodes walked;                  // every inode the walk handed on
    run_tallies tallies;                   // for the summary

    // The pieces each file's decryption uses.
    decryption decrypting() { return decryption{recs, tallies, accepted.get()}; }
};
